#pragma once
// A growing buffer for a large text built in one pass, such as a reply of
// thousands of rows. Growing never zero-fills the new room, and a large
// buffer lives in pages of its own: growing it remaps them instead of copying
// the text, and its memory goes back to the system when the buffer goes,
// whatever the allocator keeps for later. One thread at a time.

#include <cstddef>
#include <string_view>

namespace platform {

class TextBuffer {
 public:
  TextBuffer() = default;
  ~TextBuffer();
  TextBuffer(TextBuffer&& other) noexcept;
  TextBuffer& operator=(TextBuffer&& other) noexcept;
  TextBuffer(const TextBuffer&) = delete;
  TextBuffer& operator=(const TextBuffer&) = delete;

  char* data() { return data_; }
  const char* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  std::string_view view() const { return {data_, size_}; }

  // Room for at least `n` bytes in all; the text is kept. Throws
  // std::bad_alloc when the memory cannot be had.
  void Reserve(std::size_t n);
  // The text is its first `n` bytes; n must be at most capacity(), and bytes
  // beyond the old size must have been written.
  void Resize(std::size_t n) { size_ = n; }

 private:
  void Release();

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  bool mapped_ = false;
};

}  // namespace platform
