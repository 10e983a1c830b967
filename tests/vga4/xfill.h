// Fill requests drawn by a private Xvfb onto a depth-4 pixmap, for judging
// the module against a real X server. Only ref4 types cross this interface,
// so the display host's records and the X headers never meet in one file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/vga4/ref4.h"

namespace xfill {

struct Request {
  enum Kind { fill_rects, fill_spans, set_spans } kind = fill_rects;
  std::vector<ref4::Rect> rects;
  std::vector<ref4::Span> spans;  // spans and setspans
  std::vector<uint8_t> data;      // setspans: packed, each span from a 32-bit word
};

class Server {
 public:
  Server(int width, int height);
  ~Server();
  Server(const Server &) = delete;
  Server &operator=(const Server &) = delete;
  bool missing() const;     // Xvfb not installed: the comparison is skipped
  std::string why() const;  // why it cannot be used
  bool ok() const;
  // The pixmap after the request, drawn by the server onto before. Spans are
  // rectangles one row high; SetSpans is PutImage of one-row ZPixmap images
  // (the same function, plane mask and clip).
  ref4::Drawable draw(const ref4::Drawable &before, const ref4::GCState &gc, const Request &r);

 private:
  struct Impl;
  Impl *impl_;
};

}  // namespace xfill
