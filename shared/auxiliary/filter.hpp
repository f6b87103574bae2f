#pragma once

#include <functional>
#include <vector>

namespace orvi::auxiliary {

namespace detail {
template <typename T>
struct same_type {
    using type = T;
};
} // namespace detail

// The elements for which the predicate holds, in input order. The predicate
// sees a copy of each element and is called once per element.
template <typename T>
std::vector<T> filter(const std::vector<T>& items,
                      const std::function<bool(typename detail::same_type<T>::type)>& predicate)
{
    const std::function<bool(T)> accepts = predicate;
    std::vector<T> result;
    for (const T& item : items) {
        if (accepts(item)) {
            result.push_back(item);
        }
    }
    return result;
}

} // namespace orvi::auxiliary
