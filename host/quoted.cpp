/*
 * Works byte by byte, so UTF-8 sequences, whose bytes are all 0x80 or above, pass through
 * unchanged.
 */
#include "host/quoted.h"

namespace speckwell::host {

std::string Quoted(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string quoted = "'";
  for (char ch : text) {
    const auto byte = static_cast<unsigned char>(ch);
    if (ch == '\n') {
      quoted += "\\n";
    } else if (ch == '\t') {
      quoted += "\\t";
    } else if (ch == '\r') {
      quoted += "\\r";
    } else if (ch == '\\') {
      quoted += "\\\\";
    } else if (byte < 0x20 || byte == 0x7F) {
      quoted += "\\x";
      // High nibble first: byte 0x1B gives digits 1 and 11, written as \x1b.
      quoted += kHex[byte >> 4];
      quoted += kHex[byte & 15];
    } else {
      quoted += ch;
    }
  }
  return quoted + "'";
}

}  // namespace speckwell::host
