#include "tool/owner.hpp"

#include <fmt/format.h>
#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <set>

#include "log.hpp"

namespace gravlin::cachetool {
namespace {

namespace fs = std::filesystem;

// --- Names -----------------------------------------------------------------

std::optional<std::string> user_name(uid_t uid) {
  std::array<char, 4096> buf;
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return std::nullopt;
  return std::string(found->pw_name);
}

std::optional<std::string> group_name(gid_t gid) {
  std::array<char, 4096> buf;
  group gr{};
  group* found = nullptr;
  if (::getgrgid_r(gid, &gr, buf.data(), buf.size(), &found) != 0 || found == nullptr) return std::nullopt;
  return std::string(found->gr_name);
}

std::string who(uid_t uid) { return describe_user(uid); }

// "gravlin (uid 998), group gravlin (gid 998)" or "uid 64123, gid 64123".
std::string describe(Ownership o) {
  const auto group = group_name(o.gid);
  return fmt::format("{}, group {}", who(o.uid), group ? fmt::format("{} (gid {})", *group, o.gid)
                                                       : fmt::format("gid {}", o.gid));
}

// A word as a POSIX shell reads it back: bare when it is safe, otherwise in
// single quotes.
std::string shell_quote(std::string_view word) {
  const bool safe = !word.empty() && std::ranges::all_of(word, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("_@%+=:,./-").find(c) != std::string_view::npos;
  });
  if (safe) return std::string(word);
  std::string out = "'";
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// --- Capabilities ----------------------------------------------------------
// glibc has no wrapper for capget/capset; these are the kernel's interface,
// version 3 (two 32-bit words per set).

using CapData = std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3>;

Result<void> os_error(std::string_view what) {
  return fail(fmt::format("{}: {}", what, Error::from_errno(errno).message));
}

// Empties the effective, permitted and inheritable sets.
Result<void> drop_caps() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  CapData data{};
  if (::syscall(SYS_capset, &header, data.data()) != 0) return os_error("capset");
  return {};
}

Result<CapData> get_caps() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  CapData data{};
  if (::syscall(SYS_capget, &header, data.data()) != 0) return std::unexpected(os_error("capget").error());
  return data;
}

// Checks that the process is `target` through and through and holds no
// capability.
Result<void> verify_switch(Ownership target) {
  uid_t ru, eu, su;
  gid_t rg, eg, sg;
  if (::getresuid(&ru, &eu, &su) != 0 || ::getresgid(&rg, &eg, &sg) != 0) return os_error("getresuid");
  if (ru != target.uid || eu != target.uid || su != target.uid) {
    return fail(fmt::format("after setuid({}) the user ids are {}, {}, {}", target.uid, ru, eu, su));
  }
  if (rg != target.gid || eg != target.gid || sg != target.gid) {
    return fail(fmt::format("after setgid({}) the group ids are {}, {}, {}", target.gid, rg, eg, sg));
  }
  std::array<gid_t, 64> groups{};
  const int n = ::getgroups(static_cast<int>(groups.size()), groups.data());
  if (n != 1 || groups[0] != target.gid) {
    return fail(fmt::format("after setgroups the process has {} supplementary groups", n));
  }
  auto caps = get_caps();
  if (!caps) return pass_error(caps);
  for (const auto& d : *caps) {
    if (d.effective != 0 || d.permitted != 0 || d.inheritable != 0) return fail("capabilities remain after the switch");
  }
  if (::setuid(0) == 0) return fail("the process could become root again after the switch");
  return {};
}

// Becomes `target`: supplementary groups, group, user, in that order, each
// checked, and keeps no capability. The error of a refused or incomplete
// switch.
Result<void> become(Ownership target) {
  (void)::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0L, 0L, 0L);
  if (::setgroups(1, &target.gid) != 0) return os_error("setgroups");
  if (::setgid(target.gid) != 0) return os_error(fmt::format("setgid({})", target.gid));
  if (::setuid(target.uid) != 0) return os_error(fmt::format("setuid({})", target.uid));
  // setuid() from root empties the permitted set unless KEEPCAPS was set
  // (by whoever started the process, say): emptied here in any case.
  if (auto dropped = drop_caps(); !dropped) return dropped;
  return verify_switch(target);
}

// For a uid in systemd's dynamic range, how to run the tool as that unit's
// user (a dynamic user exists only while a unit runs as it); "" otherwise.
std::string as_dynamic_user(uid_t uid, const std::string& cache_dir, const CommandLine& command) {
  if (uid < kDynamicUidMin || uid > kDynamicUidMax) return {};
  const std::string_view var_cache = "/var/cache/";
  const std::string where = cache_dir.starts_with(var_cache) && cache_dir.size() > var_cache.size()
                                ? fmt::format("CacheDirectory={}", cache_dir.substr(var_cache.size()))
                                : fmt::format("ReadWritePaths={}", cache_dir);
  const auto name = user_name(uid);
  return fmt::format(
      "uid {} is one of systemd's dynamic users: for the cache of a unit with DynamicUser=yes (the packaged "
      "gravlin.service is one), run it as that unit's user:\n"
      "    sudo systemd-run --pty --wait --collect -p DynamicUser=yes -p User={} -p {} {}\n",
      uid, name ? *name : std::string("gravlin"), shell_quote(where), command.absolute);
}

}  // namespace

// --- Public ------------------------------------------------------------------

std::string describe_user(uid_t uid) {
  const auto name = user_name(uid);
  return name ? fmt::format("{} (uid {})", *name, uid) : fmt::format("uid {}", uid);
}

std::optional<gid_t> primary_group(uid_t uid) {
  std::array<char, 4096> buf;
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return std::nullopt;
  return found->pw_gid;
}

CommandLine describe_command_line(int argc, char** argv, const std::string& config_path) {
  std::error_code ec;
  const std::string config_abs = fs::absolute(config_path, ec).lexically_normal().string();
  std::array<char, PATH_MAX> exe{};
  const ssize_t n = ::readlink("/proc/self/exe", exe.data(), exe.size() - 1);
  CommandLine out;
  out.as_given = shell_quote(argc > 0 ? argv[0] : "gravlin-cache");
  out.absolute = shell_quote(n > 0 ? std::string(exe.data(), static_cast<std::size_t>(n))
                                          : std::string("gravlin-cache"));
  bool config_given = false;
  bool next_is_config = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    out.as_given += " " + shell_quote(a);
    std::string abs(a);
    if (next_is_config) {
      abs = config_abs;
      next_is_config = false;
    } else if (a == "-c" || a == "--config") {
      next_is_config = config_given = true;
    } else if (a.starts_with("--config=")) {
      abs = "--config=" + config_abs;
      config_given = true;
    } else if (a.starts_with("-c") && !a.starts_with("--")) {
      abs = "-c" + config_abs;
      config_given = true;
    }
    out.absolute += " " + shell_quote(abs);
  }
  if (!config_given) {
    const auto first = out.absolute.find(' ');
    out.absolute.insert(first == std::string::npos ? out.absolute.size() : first,
                               " -c " + shell_quote(config_abs));
  }
  return out;
}

RunAs decide_run_as(const CacheSurvey& s, uid_t euid, const CommandLine& command, const GroupLookup& groups) {
  RunAs r;
  if (s.refusal) {
    r.kind = RunAs::Kind::Refuse;
    r.decided_by = s.cache_dir;
    r.message = *s.refusal + "\n";
    return r;
  }
  if (s.unreachable) {
    r.kind = RunAs::Kind::Refuse;
    r.decided_by = s.unreachable->first;
    r.message = fmt::format(
        "cannot look at {}: {}: a directory above it is closed to {}, who runs this, so its owner is unknown.\n"
        "gravlin-cache works on a cache only as the cache's owner. Run it as root, which becomes the owner by "
        "itself:\n    sudo {}\n",
        s.unreachable->first, s.unreachable->second, who(euid), command.as_given);
    return r;
  }
  // The group to run with: the user's own, never the directory's (a cache
  // handed over with `chown USER` alone is still in group root).
  auto own_group = [&](uid_t uid) -> gid_t { return groups(uid).value_or(static_cast<gid_t>(uid)); };
  // Becomes `owner`, whose path decided it, unless its group would be root.
  auto switch_to = [&](uid_t uid, const std::string& decided_by) {
    r.decided_by = decided_by;
    const gid_t gid = own_group(uid);
    if (uid != 0 && gid == 0) {
      r.kind = RunAs::Kind::Refuse;
      r.message = fmt::format(
          "{} belongs to {}, whose primary group in the user database is root (gid 0): gravlin-cache never works "
          "on a cache as group root for another user. Give that user a group of its own.\n",
          decided_by, who(uid));
      return r;
    }
    r.kind = RunAs::Kind::Switch;
    r.target = {uid, gid};
    return r;
  };

  // Whose cache this is: cache_dir's owner; else, when only parts of it
  // exist (a layer named by an absolute path), theirs; else nobody's yet.
  std::optional<std::pair<std::string, Ownership>> reference;
  if (s.owner) {
    reference.emplace(s.cache_dir, *s.owner);
  } else if (!s.parts.empty()) {
    reference = s.parts.front();
  }

  if (reference) {
    std::vector<std::pair<std::string, Ownership>> others;
    for (const auto& part : s.parts) {
      if (part.second.uid != reference->second.uid) others.push_back(part);
    }
    if (!others.empty()) {
      r.kind = RunAs::Kind::Refuse;
      r.decided_by = reference->first;
      std::string list = fmt::format("    {}  {}\n", reference->first, describe(reference->second));
      for (const auto& [path, o] : others) list += fmt::format("    {}  {}\n", path, describe(o));
      r.message = fmt::format(
          "the cache in {} belongs to more than one user:\n{}"
          "Whoever gravlin-cache ran as, it would leave something that another of them cannot write, so it "
          "refuses. Give the cache back to one owner, the user the server runs as (normally {}'s owner):\n"
          "    sudo chown -R {}:{} {}\n",
          s.cache_dir, list, s.cache_dir, reference->second.uid, own_group(reference->second.uid),
          shell_quote(s.cache_dir));
      return r;
    }
    const Ownership owner = reference->second;
    r.decided_by = reference->first;
    if (owner.uid == euid) return r;
    if (euid == 0) return switch_to(owner.uid, reference->first);
    r.kind = RunAs::Kind::Refuse;
    std::string ways = fmt::format("    sudo {}\nor as the owner:\n", command.as_given);
    const auto name = user_name(owner.uid);
    if (name) ways += fmt::format("    sudo -u {} {}\n", shell_quote(*name), command.as_given);
    ways += fmt::format("    sudo setpriv --reuid={} --regid={} --clear-groups {}\n", owner.uid, own_group(owner.uid),
                        command.as_given);
    ways += as_dynamic_user(owner.uid, s.cache_dir, command);
    r.message = fmt::format(
        "{} belongs to {}, not to {}, who runs this.\n"
        "gravlin-cache works on a cache only as the cache's owner, so that the server can write everything "
        "it creates. Run it as root, which becomes the owner by itself:\n{}",
        reference->first, describe(owner), who(euid), ways);
    return r;
  }

  // Nothing exists yet: whoever creates it owns it.
  r.decided_by = s.nearest;
  if (euid != 0 || s.nearest_owner.uid == 0) return r;
  return switch_to(s.nearest_owner.uid, s.nearest);
}

OwnerRun run_as_cache_owner(const Config& config, std::vector<CacheLayer>& layers, const CommandLine& command) {
  const uid_t euid = ::geteuid();
  auto root = CacheRoot::open(config.cache_dir, layers, euid);
  if (!root) {
    print_err(root.error().report());
    return {kExitFailed, std::nullopt};
  }
  const RunAs run = decide_run_as(root->survey(), euid, command);
  // report() ends the last line itself.
  auto refuse = [](std::string message) {
    while (message.ends_with('\n')) message.pop_back();
    print_err(Error{std::move(message), {}}.report());
    return OwnerRun{kExitUsage, std::nullopt};
  };
  switch (run.kind) {
    case RunAs::Kind::AsIs:
      break;
    case RunAs::Kind::Refuse:
      return refuse(run.message);
    case RunAs::Kind::Switch:
      if (auto ok = become(run.target); !ok) {
        print_err(Error{fmt::format("cannot become {}, the owner of {}: {}", describe(run.target), run.decided_by,
                                    ok.error().message),
                        {}}
                      .report());
        return {kExitFailed, std::nullopt};
      }
      log::info(kLogTarget, fmt::format("Running as {}, the owner of {}", describe(run.target), run.decided_by));
      break;
  }
  // Opened through the descriptors taken above, as the owner now: what it
  // makes is the owner's, and no capability is needed to pass a directory
  // above the cache that is closed to it.
  if (auto opened = root->open_layers(layers); !opened) {
    print_err(opened.error().report());
    return {root->links()->first() ? kExitUsage : kExitFailed, std::nullopt};
  }
  return {kExitOk, std::move(*root)};
}

}  // namespace gravlin::cachetool
