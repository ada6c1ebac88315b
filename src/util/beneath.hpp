// Files below a directory held open, reached without a symbolic link:
// a relative path given to these functions is resolved from the directory's
// descriptor, one plain name after another, and fails when any of its names
// is a link (ELOOP), or when it would lead out of the directory (EXDEV for
// "..", or for an absolute path). Nothing is resolved from the process's
// root or working directory, so neither a link nor a directory renamed above
// the descriptor can steer a lookup elsewhere, and no permission on the
// directories above it is needed.
//
// openat2(2) with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS does each lookup in
// one call; on a kernel without it (before Linux 5.6: ENOSYS) the path is
// walked one name at a time with O_NOFOLLOW, with the same outcomes.
//
// The functions keep the system's convention (a descriptor or 0, -1 and
// errno) so that code running inside another library's file layer can call
// them; each is safe to call from any thread and blocks on the disk.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace gravlin {

// Opens `relative` below the directory `dir` with `flags` (O_CLOEXEC is
// added) and `mode` (used with O_CREAT). An empty path or "." opens `dir`
// itself. Empty names and "." inside the path are skipped. A link in any
// place, the last one included, fails with ELOOP, whatever `flags` say (an
// O_PATH open of a link too). Returns the new descriptor, or -1 and errno.
int open_beneath(int dir, std::string_view relative, int flags, mode_t mode = 0);

// Opens the directory that holds the last name of `relative` (O_PATH), and
// stores that name in `leaf`: for the *at() calls (fstatat, unlinkat,
// renameat, mkdirat) on it. `leaf` is "" for an empty path or ".". As
// open_beneath otherwise.
int open_parent_beneath(int dir, std::string_view relative, std::string& leaf);

// Creates each missing directory of `relative` below `dir` (permission bits
// 0777 less the umask), walking with the same rules: a link on the way fails
// with ELOOP and nothing is created beyond it. An existing directory is no
// error, one another process creates at the same moment included. Returns 0,
// or -1 and errno.
int make_dirs_beneath(int dir, std::string_view relative);

// fstatat of `relative` below `dir` without following a link in its place:
// a link there is reported as a link (S_ISLNK), one on the way fails with
// ELOOP. Returns 0, or -1 and errno.
int stat_beneath(int dir, std::string_view relative, struct stat& st);

// The leading part of `relative` that names a symbolic link below `dir`
// (such as "3/17" for "3/17/5.png" when 17 is a link), for messages; nothing
// when none of its names is a link now.
std::optional<std::string> first_link_beneath(int dir, std::string_view relative);

// For tests: walk one name at a time as on a kernel without openat2 (true),
// or use openat2 where the kernel has it (false, the default).
void force_name_by_name_walk_for_test(bool on);

}  // namespace gravlin
