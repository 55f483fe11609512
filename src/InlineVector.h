// SPDX-License-Identifier: Apache-2.0
// A vector whose first few elements live inside it, so that a report to a
// few levels of a few observers copies them without allocating; the rest
// spill to a std::vector. Slots are raw storage until used, so an empty one
// costs nothing to make or to destroy, which matters since every report
// that reaches an observer makes one. bench/MxFoundationPartsBenchmark.cpp
// measures it against std::vector, std::array and std::pmr::vector over a
// stack buffer.
//
// Only what reports need: appending, reading by index, and dropping from the
// end.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace Tavrin::Meridane::Foundation::Detail {

template <typename T, std::size_t inlineCapacity>
class InlineVector {
public:
    InlineVector() = default;
    InlineVector(const InlineVector&) = delete;
    InlineVector& operator=(const InlineVector&) = delete;
    ~InlineVector() { truncate(0); }

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    T& operator[](std::size_t index) {
        return index < inlineCapacity ? *slot(index) : (*spilled_)[index - inlineCapacity];
    }
    T& back() { return (*this)[size_ - 1]; }

    template <typename... Arguments>
    T& emplace_back(Arguments&&... arguments) {
        if (size_ < inlineCapacity) {
            T* made = new (&storage_[size_ * sizeof(T)]) T{std::forward<Arguments>(arguments)...};
            ++size_;
            return *made;
        }
        if (!spilled_) {
            spilled_ = std::make_unique<std::vector<T>>();
        }
        T& made = spilled_->emplace_back(T{std::forward<Arguments>(arguments)...});
        ++size_;
        return made;
    }
    void push_back(const T& value) { emplace_back(value); }

    // Drops the elements from `size` on, the last first.
    void truncate(std::size_t size) {
        for (; size_ > size; --size_) {
            if (size_ > inlineCapacity) {
                spilled_->pop_back();
            } else {
                slot(size_ - 1)->~T();
            }
        }
    }

private:
    T* slot(std::size_t index) {
        return std::launder(reinterpret_cast<T*>(&storage_[index * sizeof(T)]));
    }

    alignas(T) std::byte storage_[inlineCapacity * sizeof(T)];
    std::unique_ptr<std::vector<T>> spilled_;  // made on the first spill
    std::size_t size_ = 0;
};

}  // namespace Tavrin::Meridane::Foundation::Detail
