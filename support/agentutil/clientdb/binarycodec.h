// The text form in which binary records are stored in text columns: an offset byte e, then every
// byte x as (x - e) mod 256, with the three values 0x00, 0x01 and 0x27 (the quote) escaped as
// 0x01 0x01, 0x01 0x02 and 0x01 0x03. The offset is chosen to need the fewest escapes, so the text
// is one byte longer than the record in the usual case. The empty record is the text "x".
//
// Databases written by every earlier agent hold records in exactly this form, so both directions
// must keep it byte for byte.
#pragma once

// The buffer that always holds the encoding of `length` bytes and its terminator.
inline int BinaryEncodedCapacity(int length) { return 3 + (257 * length) / 254; }

// Encodes `length` bytes into `out` (BinaryEncodedCapacity(length) bytes) with a terminator.
// Returns the encoded length without the terminator.
int EncodeBinary(const unsigned char* in, int length, unsigned char* out);

// Decodes a zero-terminated text into `out`, which may be `in` itself (the output never runs ahead
// of the input). Returns the number of bytes, or -1 for a text that is not an encoding (empty, or
// an escape byte followed by anything but 1, 2 or 3).
int DecodeBinary(const unsigned char* in, unsigned char* out);
