// Errors as values: no exception crosses a package boundary.
//
// An Error carries its full text, an optional kind (a tag compared by
// identity), an optional payload and the errors it wraps. Wrapping keeps the
// cause reachable, so callers test kinds with is() and read payloads with
// as<T>() however deep the cause sits.
#pragma once

#include <any>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

namespace kov::base {

// A kind is a tag: errors of one kind point at the same ErrorKind object.
struct ErrorKind {
    std::string_view name;
};

class Error {
public:
    explicit Error(std::string message, const ErrorKind* kind = nullptr)
        : message_(std::move(message)), kind_(kind) {}

    const std::string& message() const { return message_; }
    const ErrorKind* kind() const { return kind_; }
    const std::vector<std::shared_ptr<const Error>>& causes() const { return causes_; }
    const std::any& payload() const { return payload_; }

    Error& withPayload(std::any payload) {
        payload_ = std::move(payload);
        return *this;
    }

    // "prefix" + cause's text; the cause stays reachable.
    static Error wrap(std::string_view prefix, Error cause);
    // Two errors as one: their texts on two lines, both reachable.
    static Error join(Error first, Error second);

private:
    std::string message_;
    const ErrorKind* kind_ = nullptr;
    std::any payload_;
    std::vector<std::shared_ptr<const Error>> causes_;
};

inline Error wrap(std::string_view prefix, Error cause) { return Error::wrap(prefix, std::move(cause)); }

// Whether err or anything it wraps is of the given kind.
bool is(const Error& err, const ErrorKind& kind);

// The first payload of type P found in err or anything it wraps.
template <class P>
const P* as(const Error& err) {
    if (const P* p = std::any_cast<P>(&err.payload())) return p;
    for (const auto& c : err.causes()) {
        if (const P* p = as<P>(*c)) return p;
    }
    return nullptr;
}

template <class... Args>
Error errorf(fmt::format_string<Args...> format, Args&&... args) {
    return Error(fmt::format(format, std::forward<Args>(args)...));
}

// Result<T>: a value or an Error. Constructed implicitly from either.
template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}
    template <class U>
        requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, Error> &&
                 !std::is_same_v<std::decay_t<U>, T> && !std::is_same_v<std::decay_t<U>, Result>)
    Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    T valueOr(T fallback) const& { return ok() ? value() : std::move(fallback); }

    const Error& error() const& { return std::get<1>(v_); }
    Error&& error() && { return std::get<1>(std::move(v_)); }

private:
    std::variant<T, Error> v_;
};

// Success costs one null pointer; a copy owns a copy of the error, so
// moving the error out of one copy leaves every other whole.
template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : err_(std::make_unique<Error>(std::move(error))) {}
    Result(const Result& o) : err_(o.err_ ? std::make_unique<Error>(*o.err_) : nullptr) {}
    Result& operator=(const Result& o) {
        if (this != &o) err_ = o.err_ ? std::make_unique<Error>(*o.err_) : nullptr;
        return *this;
    }
    Result(Result&&) noexcept = default;
    Result& operator=(Result&&) noexcept = default;

    bool ok() const { return !err_; }
    explicit operator bool() const { return ok(); }
    void value() const {}
    const Error& error() const& { return *err_; }
    Error error() && { return std::move(*err_); }

private:
    std::unique_ptr<Error> err_;
};

using Status = Result<void>;

namespace detail {
template <class T>
T release(Result<T>&& r) { return std::move(r).value(); }
inline void release(Result<void>&&) {}
}  // namespace detail

}  // namespace kov::base

namespace kov {
using base::Error;
using base::ErrorKind;
using base::errorf;
using base::Result;
using base::Status;
}  // namespace kov

// TRY(expr): evaluates a Result; on error returns it from the enclosing
// function, otherwise yields the value (or nothing for Result<void>).
#define TRY(expr)                                                        \
    __extension__({                                                      \
        auto kov_try_result_ = (expr);                                   \
        if (!kov_try_result_.ok()) return std::move(kov_try_result_).error(); \
        ::kov::base::detail::release(std::move(kov_try_result_));        \
    })
