#include "platform/base/hostread.h"

#include <cctype>
#include <fstream>

namespace plat {

bool ReadSmallHostFile(const std::string& path, std::string& bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  // One byte past the bound tells a file of exactly the bound from a larger one.
  bytes.assign(kSmallHostFileBytes + 1, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (in.bad() || static_cast<size_t>(in.gcount()) > kSmallHostFileBytes) return false;
  bytes.resize(static_cast<size_t>(in.gcount()));
  return true;
}

std::string TrimBlanks(std::string text) {
  const auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && blank(text.back())) text.pop_back();
  size_t first = 0;
  while (first < text.size() && blank(text[first])) ++first;
  return text.substr(first);
}

}  // namespace plat
