// Reading an answer into memory or into a file, piece by piece as the network hands it over.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "comm/serverlink/logredact.h"
#include "comm/serverlink/sllog.h"
#include "comm/serverlink/vzinet.h"
#include "platform/base/files.h"

namespace {

// Drains the answer to a request already sent, either into one growing zero-terminated block or
// into a file, in which case answerSink_ gets the bytes too if it is set. GetResponse asks how
// many bytes are waiting, reads them and repeats until none are left. Failures inside the loop
// leave it by break, so one tail closes the file, frees the block and reports.
constexpr DWORD kFileReadBuffer = 16384;

}  // namespace

// On success *size is the bytes read plus one in both modes: an answer of 100 bytes gives 101. In
// memory mode the caller owns *buffer and releases it with free; in file mode *buffer is left
// alone. An empty answer returns false.
bool CVZInet::GetResponse(bool toFile, const char* fileName, char** buffer, size_t* size) {
  if (buffer == nullptr || size == nullptr || (toFile && fileName == nullptr)) {
    SL_ERROR("Invalid i/p parameters.");
    return false;
  }
  HANDLE file = INVALID_HANDLE_VALUE;
  if (toFile) {
    SL_INFO("Writing response to: %s", fileName);
    file =
        CreateFileA(fileName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      SL_ERROR("%s failed. Error code: %d", "CreateFileA", static_cast<int>(GetLastError()));
      return false;
    }
  }
  *size = 0;
  char* memory = nullptr;
  std::vector<char> piece;
  const char* failedStep = nullptr;
  bool tooLarge = false;
  for (;;) {
    DWORD available = 0;
    if (!InternetQueryDataAvailable(m_hHttpFile, &available, 0, 0)) {
      failedStep = "InternetQueryDataAvailable";
      break;
    }
    if (available == 0) {
      SL_INFO("Nothing available to read.");
      break;
    }
    // The counter keeps room for a terminating zero in both modes.
    if (*size == 0) *size = 1;
    // The terminator is left out of the sum, and the check comes before the block grows.
    if (!toFile && *size - 1 + available > kMaxAnswerInMemory) {
      SL_ERROR("The answer is larger than %zu bytes: refused.", kMaxAnswerInMemory);
      tooLarge = true;
      break;
    }
    *size += available;
    if (!toFile) {
      SL_INFO("Allocating memory for (%zu) bytes.", *size);
      // Held apart from memory, so that the old block can still be freed if realloc fails.
      char* grown = static_cast<char*>(std::realloc(memory, *size));
      if (grown == nullptr) {
        failedStep = "realloc";
        break;
      }
      memory = grown;
      DWORD read = 0;
      // With 100 bytes held and 50 more waiting, *size is 151 and the new bytes start at 151 - 1 -
      // 50 = 100, over the old terminator.
      char* at = memory + (*size - 1 - available);
      if (!InternetReadFile(m_hHttpFile, at, available, &read) || read != available) {
        failedStep = "InternetReadFile";
        break;
      }
      memory[*size - 1] = '\0';
    } else {
      if (piece.empty()) piece.resize(kFileReadBuffer);
      // If 40000 bytes wait, this pass reads 16384, and the other 23616 are taken off *size again
      // below.
      const DWORD wanted = available < kFileReadBuffer ? available : kFileReadBuffer;
      DWORD read = 0;
      if (!InternetReadFile(m_hHttpFile, piece.data(), wanted, &read) || read != wanted) {
        failedStep = "InternetReadFile";
        break;
      }
      DWORD written = 0;
      if (!WriteFile(file, piece.data(), read, &written, nullptr) || written != read) {
        failedStep = "WriteFile";
        break;
      }
      if (answerSink_) answerSink_(piece.data(), read);
      // What was counted but not read yet is read on the next pass.
      *size -= available - read;
    }
  }
  if (toFile) {
    SL_INFO("Closing file handle.");
    CloseHandle(file);
  }
  if (failedStep != nullptr || tooLarge) {
    if (failedStep != nullptr) SL_ERROR("%s failed. Error code: %d", failedStep, static_cast<int>(GetLastError()));
    std::free(memory);
    if (!toFile) *buffer = nullptr;
    return false;
  }
  if (!toFile) {
    *buffer = memory;
    if (memory == nullptr) return false;  // nothing at all was read
    SL_INFO("%s", serverlink::AnswerForLog(memory, *size - 1).c_str());
    return true;
  }
  return *size != 0;  // nothing at all was read
}
