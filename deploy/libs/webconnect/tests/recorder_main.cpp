// The browser of the tests' machines ("IEXPLORE.EXE"): writes the arguments it was started with,
// one a line, and "END", to the host file RECORDER_OUTPUT names, then ends.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  const char* output = std::getenv("RECORDER_OUTPUT");
  if (output == nullptr) return 2;
  const std::string temp = std::string(output) + ".part";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    for (int i = 1; i < argc; ++i) out << argv[i] << "\n";
    out << "END\n";
  }
  return std::rename(temp.c_str(), output) == 0 ? 0 : 1;
}
