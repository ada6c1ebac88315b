#include "util/fs.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

namespace gravlin {

Result<void> create_dir_all(const std::string& path) {
  if (path.empty() || ::mkdir(path.c_str(), 0777) == 0) return {};
  int err = errno;
  if (err == ENOENT) {
    const std::string parent = std::filesystem::path(path).parent_path().string();
    if (!parent.empty() && parent != path) {
      if (auto made = create_dir_all(parent); !made) return made;
      if (::mkdir(path.c_str(), 0777) == 0) return {};
      err = errno;
    }
  }
  // EEXIST is fine when it names a directory, including one that a
  // concurrent store created between our check and our mkdir.
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return std::unexpected(Error::from_errno(err));
}

}  // namespace gravlin
