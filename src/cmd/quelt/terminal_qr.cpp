/*
 * Encodes a payload with libqrencode and draws it as text, two module rows to a line. A unique_ptr
 * with its own deleter frees the library's symbol on every return.
 */
#include "cmd/quelt/terminal_qr.h"

#include <qrencode.h>

#include <cerrno>
#include <memory>
#include <string>

#include "base/error.h"

namespace quelt::cmdquelt {
namespace {

constexpr int kQuietZone = 2;

struct QRcodeFree {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

}  // namespace

Result<std::string> RenderTerminalQR(std::string_view payload) {
  std::string text(payload);
  std::unique_ptr<QRcode, QRcodeFree> code(
      QRcode_encodeString8bit(text.c_str(), /*version=*/0, QR_ECLEVEL_L));
  if (!code) return Wrap(ErrnoErr(errno), "draw QR code");
  const int width = code->width;
  const int full = width + 2 * kQuietZone;
  // Takes drawn coordinates and shifts them past the quiet zone, which counts as light. Bit 0 of a
  // module byte is 1 for dark.
  auto dark = [&](int row, int col) {
    row -= kQuietZone;
    col -= kQuietZone;
    if (row < 0 || col < 0 || row >= width || col >= width) return false;
    return (code->data[row * width + col] & 1) != 0;
  };
  std::string out;
  for (int row = 0; row < full; row += 2) {
    for (int col = 0; col < full; ++col) {
      bool top_light = !dark(row, col);
      // A width of 21 gives 25 rows, so the thirteenth line has no lower row and leaves that half
      // blank.
      bool bottom_light = row + 1 < full ? !dark(row + 1, col) : false;
      if (top_light && bottom_light) {
        out += "█";
      } else if (top_light) {
        out += "▀";
      } else if (bottom_light) {
        out += "▄";
      } else {
        out += " ";
      }
    }
    out += "\n";
  }
  return out;
}

}  // namespace quelt::cmdquelt
