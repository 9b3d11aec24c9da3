/*
 * Maps file extensions to media types by a linear scan of a fixed table, and otherwise guesses
 * text or binary from a file's first bytes.
 */
#include "web/mime.h"

#include <utility>

#include "web/context.h"

namespace web {
namespace {

constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
    {".7z", "application/x-7z-compressed"},
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".csv", "text/csv; charset=utf-8"},
    {".gif", "image/gif"},
    {".gz", "application/gzip"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/vnd.microsoft.icon"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".log", "text/plain; charset=utf-8"},
    {".map", "application/json"},
    {".md", "text/markdown; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".tar", "application/x-tar"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".webp", "image/webp"},
    {".woff2", "font/woff2"},
    {".xml", "text/xml; charset=utf-8"},
    {".yaml", "application/yaml"},
    {".yml", "application/yaml"},
    {".zip", "application/zip"},
};

}  // namespace

std::string TypeByExtension(std::string_view extension) {
  // Each extension is compared whole with EqualsIgnoreCase, so ".JPG" matches ".jpg", while "jpg"
  // without its dot matches nothing.
  for (const auto& [ext, type] : kTypes) {
    if (EqualsIgnoreCase(ext, extension)) return std::string(type);
  }
  return {};
}

std::string DetectContentType(std::string_view head) {
  // Only bytes below 0x20 are tested. DEL and every byte from 0x80 up count as text, so UTF-8
  // passes, and an empty head falls through to text.
  for (unsigned char c : head) {
    // Control bytes other than the usual white space and ESC mark binary data.
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' &&
        c != 0x1b)
      return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace web
