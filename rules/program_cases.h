// One table of programs, good and bad, that the tests put through both ends:
// the client's add path and the helper's check of the profile line. The
// paths lie in a small tree that each test makes (makeProgramTree) and are
// written relative to it; a path that is not rooted there is taken as it is.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace qv::rules::cases {

struct ProgramCase {
  const char* name;
  std::string path;    // "@" stands for the tree's root
  const char* error;   // a piece of the helper's message, or nullptr when taken
  // What the client's add path stores for a file the user picked: it
  // follows links and drops "." and ".." first, as the kernel names the
  // running program. Empty: refused with `clientError`, or with `error`
  // when that is not given.
  std::string client;
  const char* clientError = nullptr;
};

inline const ProgramCase programTable[] = {
    {"a program", "@/bin/prog", nullptr, "@/bin/prog"},
    {"a name in Cyrillic", "@/Игры/игра", nullptr, "@/Игры/игра"},
    {"a file that may not be executed", "@/bin/data", "нет права на исполнение", ""},
    {"a directory", "@/bin/dir", "не файл программы", ""},
    {"a symbolic link", "@/bin/link", "ссылка на", "@/bin/prog"},
    {"a link on the way", "@/linked/prog", "ссылка на", "@/bin/prog"},
    {"missing", "@/bin/missing", "не найден", ""},
    {"below a file", "@/bin/prog/x", "не найден", ""},
    {"a doubled slash", "@/bin//prog", "без «//», «.» и «..»", "@/bin/prog"},
    {"a dot", "@/bin/./prog", "без «//», «.» и «..»", "@/bin/prog"},
    {"two dots", "@/bin/../bin/prog", "без «//», «.» и «..»", "@/bin/prog"},
    // The client looks at the directory itself.
    {"a directory's form", "@/bin/", "путь к папке", "", "не файл программы"},
    {"relative", "bin/prog", "не полный путь", ""},
    {"empty", "", "Укажите программу", ""},
    {"a tab", "@/bin/pr\tog", "управляющие символы", ""},
    {"a line feed", "@/bin/prog\n", "управляющие символы", ""},
    {"too long", "/" + std::string(4096, 'a'), "длиннее 4096 байт", ""},
};

// The tree below `root` (an existing directory): bin/prog (0755), bin/data
// (0644), bin/dir/, bin/link -> prog, linked -> bin, Игры/игра (0755).
inline bool makeProgramTree(const std::string& root) {
  auto file = [](const std::string& p, mode_t mode) {
    FILE* f = std::fopen(p.c_str(), "w");
    if (!f) return false;
    std::fputs("\x7f" "ELF", f);
    std::fclose(f);
    return chmod(p.c_str(), mode) == 0;
  };
  return mkdir((root + "/bin").c_str(), 0755) == 0 && file(root + "/bin/prog", 0755) &&
         file(root + "/bin/data", 0644) && mkdir((root + "/bin/dir").c_str(), 0755) == 0 &&
         symlink("prog", (root + "/bin/link").c_str()) == 0 && symlink("bin", (root + "/linked").c_str()) == 0 &&
         mkdir((root + "/Игры").c_str(), 0755) == 0 && file(root + "/Игры/игра", 0755);
}

// The case's path below `root`.
inline std::string programPath(const std::string& path, const std::string& root) {
  return !path.empty() && path[0] == '@' ? root + path.substr(1) : path;
}
inline std::string programPath(const ProgramCase& c, const std::string& root) { return programPath(c.path, root); }

}  // namespace qv::rules::cases
