// Iteration over a list without exposing the container.
#pragma once

#include <vector>

#include "httpclient/ORVException.h"

namespace orvstd {

template <typename T>
class ORVIterator {
  public:
    virtual ~ORVIterator() = default;
    virtual bool HasNext() = 0;
    virtual const T& Next() = 0;
    virtual void Reset() = 0;
};

// Element access that throws StdLibException kStdLibOutOfBounds past the end.
template <typename T>
const T& ElementAt(const std::vector<T>& list, size_t index) {
    if (index >= list.size()) throw StdLibException(kStdLibOutOfBounds);
    return list[index];
}

template <typename T>
class ORVVectorIterator : public ORVIterator<T> {
  public:
    explicit ORVVectorIterator(const std::vector<T>* items) : list(items) {}
    bool HasNext() override { return list && position < list->size(); }
    const T& Next() override {
        if (!list) throw StdLibException(kStdLibOutOfBounds);
        return ElementAt(*list, position++);
    }
    void Reset() override { position = 0; }

  private:
    unsigned position = 0;
    const std::vector<T>* list;
};

}  // namespace orvstd
