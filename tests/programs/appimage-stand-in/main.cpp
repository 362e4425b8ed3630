// Runs the script that follows the last line "#appimage-stand-in script" in
// its own file (up to a NUL byte, if any) with `sh -c`, passing its arguments
// on. The tests give it the AppImage type-2 magic by writing "AI" 2 at
// offset 8, which the ELF loader ignores.

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  std::ifstream self("/proc/self/exe", std::ios::binary);
  const std::string file{std::istreambuf_iterator<char>(self), {}};
  const std::string marker = "\n#appimage-stand-in script\n";
  const auto at = file.rfind(marker);
  if (at == std::string::npos) return 127;
  std::string script = file.substr(at + marker.size());
  script = script.substr(0, script.find('\0'));
  std::vector<char*> args = {const_cast<char*>("sh"), const_cast<char*>("-c"), script.data(), argv[0]};
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  ::execv("/bin/sh", args.data());
  return 127;
}
