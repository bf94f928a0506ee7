#!/usr/bin/env bash
# Lists the places outside platform/ that call the operating system directly: the
# platform layer is the one door to it. Prints nothing and exits 0 when there is
# none; otherwise prints each as FILE:LINE: TEXT and exits 1. A call that must stay
# where it is carries a comment on its line that begins "system call:" and says why.
# Tests, fuzz targets and benchmark drivers are harnesses, not the product, and are
# not looked at.
set -euo pipefail
cd "$(dirname "$0")/.."
calls='open|openat|openat2|close|read|write|pread|pwrite|readv|writev|fstat|fstatat|stat|lstat|statx|flock|fcntl|fchmod|fchmodat|chmod|chown|fchown|fchownat|pipe|pipe2|fork|vfork|execv|execve|execvp|posix_spawn|posix_spawnp|waitpid|wait4|kill|mkdir|mkdirat|mkdtemp|mkstemp|mkostemp|unlink|unlinkat|rmdir|rename|renameat|renameat2|link|linkat|symlink|symlinkat|readlink|readlinkat|fsync|fdatasync|syncfs|sync|mount|umount|umount2|getuid|geteuid|getgid|getegid|getpid|poll|ppoll|select|sigaction|signal|sigprocmask|pthread_sigmask|dup|dup2|dup3|lseek|mmap|munmap|ioctl|statfs|fstatfs|statvfs|fstatvfs|getdents64|opendir|fdopendir|readdir|closedir|realpath|access|faccessat|sendfile|copy_file_range|splice|utimensat|futimens|truncate|ftruncate|fallocate|posix_fadvise|umask|chdir|fchdir|getrandom|memfd_create|dlopen|dlsym|nanosleep|pause|getpwuid|getpwuid_r|syscall|unshare|setuid|setgid|setgroups|setlocale|newlocale|uselocale|bindtextdomain|bind_textdomain_codeset|textdomain|gettext|dgettext|dcgettext'
status=0
while IFS= read -r -d '' file; do
  if grep -nP "(^|[^\w.>:])(::)?($calls)\s*\(" "$file" | grep -vP '^\d+:\s*(//|\*)' | grep -v 'system call:' |
    sed "s|^|$file:|"; then
    status=1
  fi
done < <(find app base text trust install safety download workflow tools -name '*.cc' -print0 -o -name '*.h' -print0 | sort -z)
exit $status
