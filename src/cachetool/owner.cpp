/*
 * Decides which user the cache tool runs as and, when it runs as root, becomes that user.
 * survey_cache stats the cache directory, or, if the cache directory is missing, its nearest
 * existing ancestor, and then each layer's directory and database files, recording owners and the
 * first path closed by EACCES. decide_run_as turns the survey and the effective uid into AsIs,
 * Switch or Refuse. A refusal carries a message with suggested commands from
 * describe_command_line. run_as_cache_owner chains these calls. For Switch it drops groups, gid
 * and uid, keeps CAP_DAC_READ_SEARCH only when that is needed to reach the cache, and verifies the
 * result before logging it.
 */
#include "cachetool/owner.hpp"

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
  // A missing entry, a lookup error, or a record that does not fit the 4096-byte buffer all give
  // nothing, and callers then show only the number.
  std::array<char, 4096> buf;
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return std::nullopt;
  return std::string(found->pw_name);
}

// Behaves like user_name, for a group id.
std::optional<std::string> group_name(gid_t gid) {
  std::array<char, 4096> buf;
  group gr{};
  group* found = nullptr;
  if (::getgrgid_r(gid, &gr, buf.data(), buf.size(), &found) != 0 || found == nullptr) return std::nullopt;
  return std::string(found->gr_name);
}

// "alice (uid 1000)" or "uid 64123".
std::string who(uid_t uid) {
  const auto name = user_name(uid);
  return name ? fmt::format("{} (uid {})", *name, uid) : fmt::format("uid {}", uid);
}

// "gravlin (uid 998), group gravlin (gid 998)" or "uid 64123, gid 64123".
std::string describe(Ownership o) {
  const auto group = group_name(o.gid);
  return fmt::format("{}, group {}", who(o.uid), group ? fmt::format("{} (gid {})", *group, o.gid)
                                                       : fmt::format("gid {}", o.gid));
}

// A word as a POSIX shell reads it back: bare when it is safe, otherwise in
// single quotes.
std::string shell_quote(std::string_view word) {
  // Counts as safe only letters, digits and a few punctuation marks that no POSIX shell treats
  // specially. An empty word is never safe and becomes ''.
  const bool safe = !word.empty() && std::ranges::all_of(word, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("_@%+=:,./-").find(c) != std::string_view::npos;
  });
  if (safe) return std::string(word);
  std::string out = "'";
  // Closes the quote, writes an escaped quote and reopens the quote: it's becomes 'it'\''s'.
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// --- The survey ------------------------------------------------------------

enum class Look { Found, Missing, Unreachable };

// stat() of `path`: its owner, missing, or unreachable (EACCES, kept in the
// survey). Any other failure is an error.
Result<Look> look(const std::string& path, Ownership& owner, CacheSurvey& survey) {
  struct stat st {};
  // stat follows links, so the owner reported is that of the target.
  if (::stat(path.c_str(), &st) == 0) {
    owner = {st.st_uid, st.st_gid};
    return Look::Found;
  }
  const int err = errno;
  // ENOTDIR means a component of the path is a file, so nothing can exist below it.
  if (err == ENOENT || err == ENOTDIR) return Look::Missing;
  if (err == EACCES) {
    // Records the closed path and its message. Every caller stops the survey on Unreachable, so
    // the optional holds the first such path.
    survey.unreachable.emplace(path, Error::from_errno(err).message);
    return Look::Unreachable;
  }
  return fail(fmt::format("{}: {}", path, Error::from_errno(err).message));
}

// --- Capabilities ----------------------------------------------------------
// glibc has no wrapper for capget/capset; these are the kernel's interface,
// version 3 (two 32-bit words per set).

using CapData = std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3>;

// Reads errno at the time of the call, so it must come right after the call that failed.
Result<void> os_error(std::string_view what) {
  return fail(fmt::format("{}: {}", what, Error::from_errno(errno).message));
}

// Sets the effective and permitted sets to `cap` alone (or to nothing when
// `cap` is negative) and the inheritable set to nothing.
Result<void> set_caps(int cap) {
  // The version 3 header with pid 0 addresses the calling thread.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  // Zero-filled data means every set is empty, including inheritable, unless a capability is set
  // below.
  CapData data{};
  if (cap >= 0) {
    // CAP_TO_INDEX selects the 32-bit word (cap >> 5), and CAP_TO_MASK selects the bit in it.
    // CAP_DAC_READ_SEARCH, capability 2, is word 0, mask 4.
    data[CAP_TO_INDEX(cap)].effective = CAP_TO_MASK(cap);
    data[CAP_TO_INDEX(cap)].permitted = CAP_TO_MASK(cap);
  }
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
// capability but `cap` (none when negative).
Result<void> verify_switch(Ownership target, int cap) {
  uid_t ru, eu, su;
  gid_t rg, eg, sg;
  if (::getresuid(&ru, &eu, &su) != 0 || ::getresgid(&rg, &eg, &sg) != 0) return os_error("getresuid");
  // The real, effective and saved ids must all match the target. A saved id of 0 would let the
  // process regain root.
  if (ru != target.uid || eu != target.uid || su != target.uid) {
    return fail(fmt::format("after setuid({}) the user ids are {}, {}, {}", target.uid, ru, eu, su));
  }
  if (rg != target.gid || eg != target.gid || sg != target.gid) {
    return fail(fmt::format("after setgid({}) the group ids are {}, {}, {}", target.gid, rg, eg, sg));
  }
  std::array<gid_t, 64> groups{};
  const int n = ::getgroups(static_cast<int>(groups.size()), groups.data());
  // Exactly one supplementary group, the target's gid, is allowed. More than 64 groups makes
  // getgroups return -1, and this check then fails too.
  if (n != 1 || groups[0] != target.gid) {
    return fail(fmt::format("after setgroups the process has {} supplementary groups", n));
  }
  auto caps = get_caps();
  if (!caps) return pass_error(caps);
  for (std::size_t i = 0; i < caps->size(); ++i) {
    // Each word is expected to hold only the kept capability's bit, in that capability's word, and
    // zero in all other words.
    const std::uint32_t want = cap >= 0 && CAP_TO_INDEX(cap) == static_cast<int>(i) ? CAP_TO_MASK(cap) : 0;
    const auto& d = (*caps)[i];
    if (d.effective != want || d.permitted != want || d.inheritable != 0) {
      return fail("capabilities remain after the switch");
    }
  }
  // Success here would mean root privileges remain, so the switch is reported as failed.
  if (::setuid(0) == 0) return fail("the process could become root again after the switch");
  return {};
}

// Becomes `target`: supplementary groups, group, user, in that order, each
// checked. Keeps CAP_DAC_READ_SEARCH alone when `reach` cannot be reached
// without it; sets `kept_search` then. The error of a refused or incomplete
// switch; `unreachable` when `reach` stays out of reach.
Result<void> become(Ownership target, const std::string& reach, bool& kept_search, bool& unreachable) {
  // Capabilities survive setuid() with KEEPCAPS set, but none is effective
  // afterwards: the check below sees exactly what the owner sees.
  if (::prctl(PR_SET_KEEPCAPS, 1L, 0L, 0L, 0L) != 0) return os_error("prctl(PR_SET_KEEPCAPS)");
  (void)::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0L, 0L, 0L);
  // Supplementary groups and gid are set first: once setuid drops root, neither can be changed any
  // more.
  if (::setgroups(1, &target.gid) != 0) return os_error("setgroups");
  if (::setgid(target.gid) != 0) return os_error(fmt::format("setgid({})", target.gid));
  if (::setuid(target.uid) != 0) return os_error(fmt::format("setuid({})", target.uid));
  // Clears KEEPCAPS again so that later id changes do not carry capabilities over.
  if (::prctl(PR_SET_KEEPCAPS, 0L, 0L, 0L, 0L) != 0) return os_error("prctl(PR_SET_KEEPCAPS)");

  struct stat st {};
  // stat runs as the target user with no effective capability. Only EACCES calls for keeping the
  // capability; ENOENT or success do not.
  kept_search = ::stat(reach.c_str(), &st) != 0 && errno == EACCES;
  const int cap = kept_search ? CAP_DAC_READ_SEARCH : -1;
  // If setting the capability fails while it was needed, the path stays out of reach, and the
  // caller reports that rather than a plain failure.
  if (auto set = set_caps(cap); !set) {
    unreachable = kept_search;
    return set;
  }
  // Confirms that the kept capability actually lets the target reach the path.
  if (kept_search && ::stat(reach.c_str(), &st) != 0) {
    unreachable = true;
    return os_error(reach);
  }
  return verify_switch(target, cap);
}

// For a uid in systemd's dynamic range, how to run the tool as that unit's
// user (a dynamic user exists only while a unit runs as it); "" otherwise.
std::string as_dynamic_user(uid_t uid, const std::string& cache_dir, const CommandLine& command) {
  // Only uids inside systemd's dynamic range get a suggestion.
  if (uid < kDynamicUidMin || uid > kDynamicUidMax) return {};
  const std::string_view var_cache = "/var/cache/";
  // /var/cache/tiles gives CacheDirectory=tiles. A cache elsewhere, such as /srv/tiles, gives
  // ReadWritePaths=/srv/tiles. /var/cache/ alone falls to the second form.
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

Result<CacheSurvey> survey_cache(const std::string& cache_dir, const std::vector<Layer>& layers) {
  // An empty cache_dir means the current directory.
  CacheSurvey s;
  s.cache_dir = cache_dir.empty() ? std::string(".") : cache_dir;
  Ownership o;
  auto top = look(s.cache_dir, o, s);
  if (!top) return pass_error(top);
  // A closed path ends the survey at once. decide_run_as refuses on it before looking at anything
  // else.
  if (*top == Look::Unreachable) return s;
  if (*top == Look::Found) {
    s.owner = o;
  } else {
    // Climbs parents until one exists. A relative path whose parents run out becomes ".":
    // "tiles/a" tries "tiles", then ".".
    fs::path p(s.cache_dir);
    for (;;) {
      p = p.parent_path();
      if (p.empty()) p = ".";
      auto up = look(p.string(), o, s);
      if (!up) return pass_error(up);
      if (*up == Look::Unreachable) return s;
      if (*up == Look::Found) break;
    }
    s.nearest = p.string();
    s.nearest_owner = o;
  }
  for (const Layer& layer : layers) {
    // Checks each layer's directory, database, and the database's -wal and -shm files. Only those
    // that exist are recorded in parts, with their owners.
    for (const std::string& path :
         {layer.dir, layer.db_path, layer.db_path + "-wal", layer.db_path + "-shm"}) {
      auto part = look(path, o, s);
      if (!part) return pass_error(part);
      if (*part == Look::Unreachable) return s;
      if (*part == Look::Found) s.parts.emplace_back(path, o);
    }
  }
  return s;
}

// Builds two spellings of the command line for refusal messages. as_given repeats what was typed.
// absolute uses the executable from /proc/self/exe and an absolute config path, so it still works
// from another user's working directory.
CommandLine describe_command_line(int argc, char** argv, const std::string& config_path) {
  std::error_code ec;
  const std::string config_abs = fs::absolute(config_path, ec).lexically_normal().string();
  std::array<char, PATH_MAX> exe{};
  // readlink does not write a terminating NUL. The length it returns bounds the string, and one
  // byte is held back.
  const ssize_t n = ::readlink("/proc/self/exe", exe.data(), exe.size() - 1);
  CommandLine out;
  out.as_given = shell_quote(argc > 0 ? argv[0] : "gravlin-cache");
  out.absolute = shell_quote(n > 0 ? std::string(exe.data(), static_cast<std::size_t>(n))
                                          : std::string("gravlin-cache"));
  bool config_given = false;
  bool next_is_config = false;
  // Rewrites only config arguments: "-c conf" becomes "-c /abs/conf", "-cconf" becomes
  // "-c/abs/conf", and "--config=conf" becomes "--config=/abs/conf". All other arguments are
  // quoted unchanged.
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
  // Without a config argument, inserts " -c <absolute config path>" right after the program name,
  // so the suggested command finds the same config.
  if (!config_given) {
    const auto first = out.absolute.find(' ');
    out.absolute.insert(first == std::string::npos ? out.absolute.size() : first,
                               " -c " + shell_quote(config_abs));
  }
  return out;
}

RunAs decide_run_as(const CacheSurvey& s, uid_t euid, const CommandLine& command) {
  RunAs r;
  // A closed path leaves the owner unknown, so the only advice offered is to run as root.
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
    // Compares uids only. Parts owned by the same user but with a different group do not cause a
    // refusal.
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
          s.cache_dir, list, s.cache_dir, reference->second.uid, reference->second.gid,
          shell_quote(s.cache_dir));
      return r;
    }
    const Ownership owner = reference->second;
    r.decided_by = reference->first;
    // Already the owner: the result keeps the kind it was constructed with, which the caller runs
    // as is.
    if (owner.uid == euid) return r;
    // Root can become the owner itself.
    if (euid == 0) {
      r.kind = RunAs::Kind::Switch;
      r.target = owner;
      return r;
    }
    r.kind = RunAs::Kind::Refuse;
    // Non-root cannot switch, so the message lists ways to rerun: sudo, sudo -u with the owner's
    // name when one is known, setpriv with the numeric ids, and systemd-run for a dynamic uid.
    std::string ways = fmt::format("    sudo {}\nor as the owner:\n", command.as_given);
    const auto name = user_name(owner.uid);
    if (name) ways += fmt::format("    sudo -u {} {}\n", shell_quote(*name), command.as_given);
    ways += fmt::format("    sudo setpriv --reuid={} --regid={} --clear-groups {}\n", owner.uid, owner.gid,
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
  // Nothing exists yet, so a non-root user creates the cache as itself.
  if (euid != 0) return r;
  // Root switches to the nearest ancestor's owner so the new cache belongs to that user. Under a
  // root-owned ancestor, root stays as it is.
  if (s.nearest_owner.uid != 0) {
    r.kind = RunAs::Kind::Switch;
    r.target = s.nearest_owner;
  }
  return r;
}

// Returns kExitOk when no switch is needed or the switch succeeded. Returns kExitUsage for a
// refusal, and kExitFailed when the survey or the switch fails.
int run_as_cache_owner(const Config& config, const std::vector<Layer>& layers, const CommandLine& command) {
  auto survey = survey_cache(config.cache_dir, layers);
  if (!survey) {
    print_err(survey.error().report());
    return kExitFailed;
  }
  const RunAs run = decide_run_as(*survey, ::geteuid(), command);
  // report() ends the last line itself.
  auto refuse = [](std::string message) {
    while (message.ends_with('\n')) message.pop_back();
    print_err(Error{std::move(message), {}}.report());
    return kExitUsage;
  };
  switch (run.kind) {
    case RunAs::Kind::AsIs:
      return kExitOk;
    case RunAs::Kind::Refuse:
      return refuse(run.message);
    case RunAs::Kind::Switch:
      break;
  }
  bool kept_search = false;
  bool unreachable = false;
  // The path that decided the owner is the one become() must be able to reach as the target.
  if (auto ok = become(run.target, run.decided_by, kept_search, unreachable); !ok) {
    // The path stayed closed even with the capability, or the capability could not be kept, so the
    // tool refuses with advice, including systemd-run for a dynamic user.
    if (unreachable) {
      return refuse(fmt::format("as {}, {} cannot be reached ({}): a directory above it is closed to that user, "
                                "and this process may not keep CAP_DAC_READ_SEARCH to pass it.\n{}",
                                who(run.target.uid), run.decided_by, ok.error().message,
                                as_dynamic_user(run.target.uid, survey->cache_dir, command)));
    }
    print_err(Error{fmt::format("cannot become {}, the owner of {}: {}", describe(run.target), run.decided_by,
                                ok.error().message),
                    {}}
                  .report());
    return kExitFailed;
  }
  log::info(kLogTarget, fmt::format("Running as {}, the owner of {}", describe(run.target), run.decided_by));
  // Logs the kept capability, because the process still holds one privilege beyond the owner's.
  if (kept_search) {
    log::info(kLogTarget,
              fmt::format("Keeping CAP_DAC_READ_SEARCH alone: {} lies below a directory closed to {} (as "
                          "systemd's /var/cache/private is to a dynamic user)",
                          run.decided_by, who(run.target.uid)));
  }
  return kExitOk;
}

}  // namespace gravlin::cachetool
