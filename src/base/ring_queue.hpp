// A first-in-first-out queue on one circular buffer that is allocated on the
// first push (an empty std::deque of libstdc++ already holds a 512-byte node
// and its map) and freed once the queue empties with a large buffer.
#pragma once

#include <cstddef>
#include <iterator>
#include <memory>
#include <new>
#include <utility>

namespace plaxon {

// Holds size_ live values in raw storage of capacity_ slots, starting at head_ and wrapping round
// the end. The other slots are unconstructed memory, so pushes construct in place and pops destroy
// by hand. Access and pops do not check that a value is there; the caller must. Growing moves the
// values, so pointers and references into the queue do not outlast it.
template <class T>
class RingQueue {
 public:
  RingQueue() = default;
  RingQueue(const RingQueue& other) {
    // Room for all values at once, so the pushes do not grow the buffer; copying an empty queue
    // allocates nothing.
    reserve_exact(other.size_);
    for (const T& item : other) push_back(item);
  }
  RingQueue(RingQueue&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        capacity_(std::exchange(other.capacity_, 0)),
        head_(std::exchange(other.head_, 0)),
        size_(std::exchange(other.size_, 0)) {}
  // Taking the argument by value serves copy and move alike; the old contents go when `other` is
  // destroyed.
  RingQueue& operator=(RingQueue other) noexcept {
    swap(other);
    return *this;
  }
  ~RingQueue() { release(); }

  void swap(RingQueue& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(capacity_, other.capacity_);
    std::swap(head_, other.head_);
    std::swap(size_, other.size_);
  }

  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }

  T& operator[](std::size_t i) { return data_[slot(i)]; }
  const T& operator[](std::size_t i) const { return data_[slot(i)]; }
  T& front() { return data_[head_]; }
  const T& front() const { return data_[head_]; }
  T& back() { return (*this)[size_ - 1]; }
  const T& back() const { return (*this)[size_ - 1]; }

  template <class... Args>
  T& emplace_back(Args&&... args) {
    if (size_ == capacity_) grow();
    // Worked out after grow, which changes both head_ and capacity_.
    T* at = data_ + slot(size_);
    ::new (static_cast<void*>(at)) T(std::forward<Args>(args)...);
    // Counted only once constructed, so a constructor that throws leaves no half-made value in the
    // queue.
    ++size_;
    return *at;
  }
  void push_back(const T& value) { emplace_back(value); }
  void push_back(T&& value) { emplace_back(std::move(value)); }

  void pop_front() {
    data_[head_].~T();
    head_ = head_ + 1 == capacity_ ? 0 : head_ + 1;
    if (--size_ == 0) emptied();
  }
  void pop_back() {
    data_[slot(size_ - 1)].~T();
    if (--size_ == 0) emptied();
  }

  /// Drops every value and the buffer.
  void clear() { release(); }

  template <class Q, class V>
  class Iter {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::remove_const_t<V>;
    using difference_type = std::ptrdiff_t;
    using pointer = V*;
    using reference = V&;
    Iter() = default;
    // Holds a position counted from the front, not a slot, so after pop_front the same iterator
    // stands one value further on.
    Iter(Q* q, std::size_t i) : q_(q), i_(i) {}
    reference operator*() const { return (*q_)[i_]; }
    pointer operator->() const { return &(*q_)[i_]; }
    Iter& operator++() {
      ++i_;
      return *this;
    }
    Iter operator++(int) {
      Iter before = *this;
      ++i_;
      return before;
    }
    // Compares positions alone, so both iterators must belong to the same queue.
    friend bool operator==(const Iter& a, const Iter& b) { return a.i_ == b.i_; }

   private:
    Q* q_ = nullptr;
    std::size_t i_ = 0;
  };
  using iterator = Iter<RingQueue, T>;
  using const_iterator = Iter<const RingQueue, const T>;
  iterator begin() { return {this, 0}; }
  iterator end() { return {this, size_}; }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size_}; }

 private:
  // A buffer of more values than this is let go when the queue empties.
  static constexpr std::size_t kKeptBytes = 128;

  // Turns a position into a slot: with capacity 4 and head_ 3, position 2 gives 5 - 4 = 1. One
  // subtraction is enough because head_ stays below the capacity and positions do not exceed it.
  std::size_t slot(std::size_t i) const {
    const std::size_t at = head_ + i;
    return at >= capacity_ ? at - capacity_ : at;
  }
  // With 8-byte values a buffer of 16 slots (128 bytes) is kept for the next push, while one of 32
  // is freed.
  void emptied() {
    head_ = 0;
    if (capacity_ * sizeof(T) > kKeptBytes) release();
  }
  void grow() { reserve_exact(capacity_ == 0 ? 2 : capacity_ * 2); }
  // Moves the values to the front of the new buffer in queue order, which undoes the wrap and lets
  // head_ go back to 0. The old buffer must be freed before capacity_ changes, since deallocate
  // needs the size it was allocated with.
  void reserve_exact(std::size_t capacity) {
    if (capacity <= capacity_) return;
    T* fresh = std::allocator<T>().allocate(capacity);
    for (std::size_t i = 0; i < size_; ++i) {
      T& from = (*this)[i];
      ::new (static_cast<void*>(fresh + i)) T(std::move(from));
      from.~T();
    }
    if (data_) std::allocator<T>().deallocate(data_, capacity_);
    data_ = fresh;
    capacity_ = capacity;
    head_ = 0;
  }
  // Leaves the state of a new queue, so one that was cleared can be pushed to again.
  void release() {
    for (std::size_t i = 0; i < size_; ++i) (*this)[i].~T();
    if (data_) std::allocator<T>().deallocate(data_, capacity_);
    data_ = nullptr;
    capacity_ = head_ = size_ = 0;
  }

  T* data_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace plaxon
