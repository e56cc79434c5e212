/*
 * Judges the programs a user lists, by the form of each path and then by what the file system
 * holds there. checkProgram runs checkProgramPath first, so realpath and stat see only a
 * well-formed absolute path. checkPrograms applies it to a whole list and stops at the first
 * problem. Refusals come back as Russian sentences, and an accepted path is returned unchanged,
 * never corrected.
 */
#include "program_rules.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_set>

namespace qv::rules {
namespace {

// A path is quoted by its end, where the program's name is; the start of a
// long one would bury the point.
constexpr std::size_t kShownMax = 60;

std::string quoted(std::string_view path) {
  if (path.size() <= kShownMax) return "«" + std::string(path) + "»";
  // A path of 100 bytes starts at byte 40. The loop below only moves forward, so at most 60 bytes
  // are shown.
  std::size_t from = path.size() - kShownMax;
  // Cut on a character boundary, so a Cyrillic name keeps its letters.
  while (from < path.size() && (static_cast<unsigned char>(path[from]) & 0xC0) == 0x80) ++from;
  return "«…" + std::string(path.substr(from)) + "»";
}

// Bytes from 0x80 up pass, so UTF-8 names are not refused.
bool control(unsigned char c) { return c < 0x20 || c == 0x7f; }

}  // namespace

Checked checkProgramPath(std::string_view path) {
  Checked r;
  if (path.empty()) {
    r.error = "Укажите программу";
    return r;
  }
  if (path.size() > kMaxProgramPath) {
    r.error = "Путь к программе длиннее " + std::to_string(kMaxProgramPath) + " байт";
    return r;
  }
  for (char c : path) {
    if (control(static_cast<unsigned char>(c))) {
      r.error = "В пути к программе есть управляющие символы";
      return r;
    }
  }
  if (path.front() != '/') {
    r.error = quoted(path) + " — не полный путь к программе: он начинается с «/»";
    return r;
  }
  if (path.back() == '/') {
    r.error = quoted(path) + " — путь к папке, а не к программе";
    return r;
  }
  // Every part between two slashes must be a name: not empty (a doubled
  // slash), not "." and not "..".
  for (std::size_t start = 1; start <= path.size();) {
    std::size_t slash = path.find('/', start);
    std::string_view part = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (part.empty() || part == "." || part == "..") {
      r.error = "Путь " + quoted(path) + " записан не так, как его видит система: без «//», «.» и «..»";
      return r;
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  r.value = std::string(path);
  return r;
}

Checked checkProgram(std::string_view path) {
  Checked r = checkProgramPath(path);
  if (!r.ok()) return r;
  const std::string p = std::move(r.value);
  // A moved-from string has no promised content; clearing it keeps value empty on the error
  // returns below.
  r.value.clear();
  std::unique_ptr<char, decltype(&std::free)> real(realpath(p.c_str(), nullptr), &std::free);
  if (!real) {
    // Saved at once, since building the message may change errno.
    const int e = errno;
    if (e == ENOENT || e == ENOTDIR)
      r.error = quoted(p) + " не найден";
    else
      r.error = quoted(p) + " недоступен: " + std::strerror(e);
    return r;
  }
  // The form is already checked, so a difference here means a symbolic link, in the last part or
  // on the way.
  if (p != real.get()) {
    r.error = quoted(p) + " — ссылка на " + quoted(real.get()) + "; укажите саму программу";
    return r;
  }
  struct stat st;
  if (stat(p.c_str(), &st) != 0) {
    r.error = quoted(p) + " недоступен: " + std::strerror(errno);
    return r;
  }
  if (!S_ISREG(st.st_mode)) {
    r.error = quoted(p) + " — не файл программы";
    return r;
  }
  // One execute bit is enough, whether owner's, group's or others'.
  if ((st.st_mode & 0111) == 0) {
    r.error = quoted(p) + " нельзя запустить: у файла нет права на исполнение";
    return r;
  }
  r.value = p;
  return r;
}

std::string tooManyProgramsMessage() {
  return "Программ может быть не больше " + std::to_string(kMaxPrograms);
}

std::string checkPrograms(const std::vector<std::string>& programs) {
  if (programs.size() > kMaxPrograms) return tooManyProgramsMessage();
  // The views point into the caller's strings, which outlive the set.
  std::unordered_set<std::string_view> seen;
  seen.reserve(programs.size());
  for (const std::string& p : programs) {
    Checked c = checkProgram(p);
    if (!c.ok()) return c.error;
    if (!seen.insert(p).second) return quoted(p) + " уже есть в списке";
  }
  return {};
}

}  // namespace qv::rules
