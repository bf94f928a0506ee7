#!/usr/bin/env bash
# Lists the places outside platform/ that call the operating system directly: the
# platform layer is the one door to it. Prints nothing and exits 0 when there is
# none; otherwise prints each as FILE:LINE: TEXT and exits 1. A call that must stay
# where it is carries a comment on its line that begins "system call:" and says why.
# Nor does anything there read errno, itself or through throwSystemError's default:
# a non-throwing form of the platform gives its error as a std::error_code.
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
  if grep -nP '\berrno\b' "$file" | grep -vP '^\d+:\s*(//|\*)|#include' | sed "s|^|$file:|"; then
    status=1
  fi
done < <(find app base text trust install safety download workflow tools -name '*.cc' -print0 -o -name '*.h' -print0 | sort -z)
# throwSystemError with two arguments takes errno.
mapfile -t sources < <(find app base text trust install safety download workflow tools -name '*.cc' -o -name '*.h' | sort)
python3 - "${sources[@]}" <<'PYTHON' || status=1
import re, sys
found = False
for name in sys.argv[1:]:
    text = open(name, encoding="utf-8").read()
    for call in re.finditer(r"throwSystemError\(", text):
        i, depth, commas, quoted = call.end(), 1, 0, False
        while depth and i < len(text):
            c = text[i]
            if quoted:
                if c == "\\":
                    i += 1
                elif c == '"':
                    quoted = False
            elif c == '"':
                quoted = True
            elif c in "([{":
                depth += 1
            elif c in ")]}":
                depth -= 1
            elif c == "," and depth == 1:
                commas += 1
            i += 1
        if commas < 2:
            line = text.count("\n", 0, call.start()) + 1
            print(f"{name}:{line}: {' '.join(text[call.start():i].split())} (errno)")
            found = True
sys.exit(1 if found else 0)
PYTHON
exit $status
