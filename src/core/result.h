#pragma once
// Value-or-error-text results. Every failure of the client is one human-readable
// text, so the error side carries nothing but that text.

#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

namespace ambrel {

/// One failure: the text that reaches the operator (or the next layer's wrapper).
struct Error {
    std::string text;
};

/// Builds an Error from a "{}" template, as the texts are written.
template <class... Args>
Error err(fmt::format_string<Args...> f, Args&&... args) {
    return Error{fmt::format(f, std::forward<Args>(args)...)};
}
inline Error err_text(std::string text) { return Error{std::move(text)}; }

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const std::string& error() const { return std::get<1>(v_).text; }
    Error take_error() && { return std::get<1>(std::move(v_)); }

private:
    std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error e) : error_(std::move(e)), failed_(true) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const std::string& error() const { return error_.text; }
    Error take_error() && { return std::move(error_); }

private:
    Error error_;
    bool failed_ = false;
};

using Status = Result<void>;

}  // namespace ambrel

/// Propagates the error of a Result-returning expression; evaluates to nothing.
#define AMBREL_TRY(expr)                                              \
    do {                                                              \
        auto&& ambrel_try_r_ = (expr);                                \
        if (!ambrel_try_r_.ok()) return std::move(ambrel_try_r_).take_error(); \
    } while (0)

#define AMBREL_TRY_CONCAT_INNER_(a, b) a##b
#define AMBREL_TRY_CONCAT_(a, b) AMBREL_TRY_CONCAT_INNER_(a, b)

/// Evaluates a Result-returning expression; on failure returns its error, else binds its
/// value: `AMBREL_TRY_ASSIGN(auto root, app_data_dir());`.
#define AMBREL_TRY_ASSIGN(lhs, expr) AMBREL_TRY_ASSIGN_IMPL_(AMBREL_TRY_CONCAT_(ambrel_try_v_, __LINE__), lhs, expr)
#define AMBREL_TRY_ASSIGN_IMPL_(tmp, lhs, expr)            \
    auto tmp = (expr);                                     \
    if (!tmp.ok()) return std::move(tmp).take_error();     \
    lhs = std::move(tmp).value()
