/*
 * Keeps a binary value in one buffer that holds either raw bytes or their encoded text, with
 * encoded_ telling which, and converts it only when the other form is asked for. A second class
 * owns a string formatted by SQLite. Pointers handed out last only until the content is replaced,
 * converted or cleared.
 */
#include <sqlite3.h>

#include <cstdarg>
#include <cstring>
#include <new>

#include "support/agentutil/clientdb/binarycodec.h"
#include "support/agentutil/clientdb/cppsqlite3.h"

namespace {

void Allocate(std::vector<unsigned char>& buffer, size_t size) {
  try {
    std::vector<unsigned char>(size, 0).swap(buffer);
  } catch (const std::bad_alloc&) {
    throw CppSQLite3Exception(CPPSQLITE_ERROR, "Cannot allocate memory");
  }
}

}  // namespace

unsigned char* DbBinaryField::AllocBuffer(int length) {
  Clear();
  if (length < 0) length = 0;
  binaryLength_ = length;
  // Sized for the encoded form, so that GetEncoded can later write its text over the raw bytes.
  Allocate(buffer_, static_cast<size_t>(BinaryEncodedCapacity(length)));
  encoded_ = false;
  return buffer_.data();
}

void DbBinaryField::SetBinary(const unsigned char* bytes, int length) {
  unsigned char* buffer = AllocBuffer(length);
  if (binaryLength_ > 0) std::memcpy(buffer, bytes, static_cast<size_t>(binaryLength_));
}

const unsigned char* DbBinaryField::GetEncoded() {
  if (!encoded_) {
    if (buffer_.empty()) AllocBuffer(0);
    // The encoder writes into buffer_, so it reads from a copy.
    const std::vector<unsigned char> raw(buffer_.begin(), buffer_.begin() + binaryLength_);
    encodedLength_ = EncodeBinary(raw.data(), binaryLength_, buffer_.data());
    encoded_ = true;
  }
  return buffer_.data();
}

void DbBinaryField::SetEncoded(const unsigned char* text) {
  Clear();
  const size_t length = text != nullptr ? std::strlen(reinterpret_cast<const char*>(text)) : 0;
  encodedLength_ = static_cast<int>(length);
  // The extra zero byte ends the text: "abc" takes 4 bytes.
  Allocate(buffer_, length + 1);
  if (length > 0) std::memcpy(buffer_.data(), text, length);
  encoded_ = true;
}

const unsigned char* DbBinaryField::GetBinary() {
  if (encoded_) {
    const int length = buffer_.empty() ? -1 : DecodeBinary(buffer_.data(), buffer_.data());
    if (length < 0) throw CppSQLite3Exception(CPPSQLITE_ERROR, "Cannot decode binary");
    binaryLength_ = length;
    encoded_ = false;
  }
  return buffer_.data();
}

int DbBinaryField::GetBinaryLength() {
  // After SetEncoded the length stays 0 until a decode sets it, so this can throw as GetBinary
  // does.
  GetBinary();
  return binaryLength_;
}

void DbBinaryField::Clear() {
  std::vector<unsigned char>().swap(buffer_);
  binaryLength_ = 0;
  encodedLength_ = 0;
  encoded_ = false;
}

DbFormatBuffer::~DbFormatBuffer() { Clear(); }

const char* DbFormatBuffer::Format(const char* format, ...) {
  // Frees the previous text first, so that text must not be among the arguments.
  Clear();
  va_list arguments;
  va_start(arguments, format);
  text_ = sqlite3_vmprintf(format, arguments);
  va_end(arguments);
  return text_;
}

void DbFormatBuffer::Clear() {
  sqlite3_free(text_);
  text_ = nullptr;
}
