// The module's own memory: every allocation goes through allocate(), which
// never returns null. When the system refuses, the process ends with
// "memory allocation of {n} bytes failed" on standard error (see
// binding/failure.cpp): running out of memory is never a Python exception.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>
#include <utility>

namespace kestrel {

void* allocate(std::size_t bytes);
void* reallocate(void* block, std::size_t bytes);
void deallocate(void* block) noexcept;

// A growable byte text owned by the module (messages, key copies).
class owned_text {
 public:
  owned_text() noexcept = default;
  explicit owned_text(std::string_view s) { append(s); }
  owned_text(owned_text&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  owned_text& operator=(owned_text&& other) noexcept {
    if (this != &other) {
      deallocate(data_);
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
      capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
  }
  owned_text(const owned_text&) = delete;
  owned_text& operator=(const owned_text&) = delete;
  ~owned_text() { deallocate(data_); }

  // Room for `extra` more bytes; returns where they go.
  char* grow(std::size_t extra) {
    if (capacity_ - size_ < extra) {
      std::size_t want = capacity_ * 2 > size_ + extra ? capacity_ * 2 : size_ + extra;
      if (want < 64) want = 64;
      data_ = static_cast<char*>(reallocate(data_, want));
      capacity_ = want;
    }
    return data_ + size_;
  }
  void commit(std::size_t bytes) noexcept { size_ += bytes; }
  void append(std::string_view s) {
    if (s.empty()) return;
    std::memcpy(grow(s.size()), s.data(), s.size());
    size_ += s.size();
  }
  void push_back(char c) {
    *grow(1) = c;
    ++size_;
  }

  const char* data() const noexcept { return size_ ? data_ : ""; }
  std::size_t size() const noexcept { return size_; }
  std::string_view view() const noexcept { return {data(), size_}; }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// The pass's output: doubles appended into a buffer reserved once.
class double_buffer {
 public:
  double_buffer() noexcept = default;
  explicit double_buffer(std::size_t capacity)
      : data_(capacity ? static_cast<double*>(allocate(capacity * sizeof(double))) : nullptr) {}
  double_buffer(double_buffer&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  double_buffer& operator=(double_buffer&& other) noexcept {
    if (this != &other) {
      deallocate(data_);
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  double_buffer(const double_buffer&) = delete;
  double_buffer& operator=(const double_buffer&) = delete;
  ~double_buffer() { deallocate(data_); }

  // The caller keeps size() below the reserved capacity.
  void push_back(double x) noexcept { data_[size_++] = x; }
  std::size_t size() const noexcept { return size_; }
  double operator[](std::size_t i) const noexcept { return data_[i]; }

 private:
  double* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace kestrel
