#include "platform/text_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace platform {
namespace {

// From this size on a buffer has pages of its own. The allocator would map
// such a block too, but after freeing one it raises its threshold and serves
// the next ones from its heap, which it keeps.
constexpr std::size_t kMapFrom = 256 * 1024;

std::size_t PageRounded(std::size_t n) {
  static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return (n + page - 1) / page * page;
}

}  // namespace

TextBuffer::~TextBuffer() { Release(); }

TextBuffer::TextBuffer(TextBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      mapped_(std::exchange(other.mapped_, false)) {}

TextBuffer& TextBuffer::operator=(TextBuffer&& other) noexcept {
  if (this != &other) {
    Release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    mapped_ = std::exchange(other.mapped_, false);
  }
  return *this;
}

void TextBuffer::Reserve(std::size_t n) {
  if (n <= capacity_) return;
  if (n < kMapFrom) {
    void* grown = std::realloc(data_, n);
    if (grown == nullptr) throw std::bad_alloc();
    data_ = static_cast<char*>(grown);
    capacity_ = n;
    return;
  }
  const std::size_t want = PageRounded(n);
  void* grown;
  if (mapped_) {
    grown = ::mremap(data_, capacity_, want, MREMAP_MAYMOVE);
  } else {
    grown = ::mmap(nullptr, want, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (grown != MAP_FAILED && size_ > 0) std::memcpy(grown, data_, size_);
  }
  if (grown == MAP_FAILED) throw std::bad_alloc();
  if (!mapped_) std::free(data_);
  data_ = static_cast<char*>(grown);
  capacity_ = want;
  mapped_ = true;
}

void TextBuffer::Release() {
  if (mapped_) {
    ::munmap(data_, capacity_);
  } else {
    std::free(data_);
  }
  data_ = nullptr;
  size_ = capacity_ = 0;
  mapped_ = false;
}

}  // namespace platform
