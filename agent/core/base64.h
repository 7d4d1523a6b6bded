// Standard base64 (RFC 4648 alphabet, "=" padding, no line breaks) with the decoder the system has
// always had: characters outside the alphabet keep their position and decode as 63, positions past
// the end count as "A", and an "=" does not end the text. Values written by one side are read by
// the other, so both directions must keep exactly these rules.
#pragma once

// True for A-Z, a-z, 0-9, "+", "/" and "=".
bool IsBase64Char(char c);
// The alphabet character of a 6-bit value (only the low 6 bits count).
char Base64CharFromValue(unsigned value);
// The value of a character: A-Z 0..25, a-z 26..51, 0-9 52..61, "+" 62, anything else 63.
unsigned Base64ValueFromChar(char c);

// Encodes `length` bytes followed by a terminating zero. Returns -1 for a null input or output, the
// length itself when it is 0 or negative (nothing written), 0 when the output cannot hold
// Base64EncodedSize(length) bytes (nothing written), and 1 after encoding.
int Base64Encode(const unsigned char* bytes, int length, char* output, int outputSize);
// 4 characters for every started group of 3 bytes, plus the terminator.
int Base64EncodedSize(int length);

// Decodes `length` characters. Returns 0 for a zero or negative length or a null argument (nothing
// written, the count untouched); otherwise 1 with *decodedLength set to the bytes produced. The
// output must hold Base64DecodedCapacity(length) bytes.
int Base64Decode(const char* text, int length, unsigned char* output, int* decodedLength);
// 3 bytes for every started group of 4 characters.
int Base64DecodedCapacity(int length);
