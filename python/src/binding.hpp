// The extension's binding layer over the CPython C API: owned references,
// the per-object borrow flag, argument conversion, one generic method binder
// (METH_FASTCALL | METH_KEYWORDS) driven by the doc's signature line, and the
// heap types that Python can neither instantiate nor subclass.
//
// A member is a plain C++ function returning a new reference (or null with a
// Python exception set). Its parameters after the object itself are converted
// by Arg<T>; their names and defaults come from the first line of the doc,
// e.g. "open_dataset($self, name)".
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace pynuvra::binding {

// ---------------------------------------------------------------------------
// Owned references.

// An owned (strong) reference; null when empty.
class Ref {
 public:
  Ref() = default;
  // Takes over a new reference (may be null).
  static Ref steal(PyObject* o) { return Ref(o); }
  // Takes a new reference to a borrowed object.
  static Ref borrow(PyObject* o) {
    Py_XINCREF(o);
    return Ref(o);
  }
  Ref(const Ref& o) : p_(o.p_) { Py_XINCREF(p_); }
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Ref() { Py_XDECREF(p_); }

  PyObject* get() const { return p_; }
  // Gives the reference away.
  PyObject* release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  explicit Ref(PyObject* o) : p_(o) {}
  PyObject* p_ = nullptr;
};

// New references to None, True and False.
inline PyObject* none() { Py_RETURN_NONE; }
inline PyObject* py_bool(bool b) { return PyBool_FromLong(b ? 1 : 0); }
// A new str from UTF-8 text.
PyObject* py_str(std::string_view s);
// A new list of str.
PyObject* py_str_list(const std::vector<std::string>& items);

// Raises `type` with a message; always returns null.
PyObject* raise(PyObject* type, std::string_view message);
// The message text (str()) of the exception value, or "" when none.
std::string exception_text(PyObject* value);

// ---------------------------------------------------------------------------
// Borrow flag: free, shared by a count of callers, or exclusive. Both takes are
// one atomic update that never waits.

enum class Borrow : uint8_t { None, Shared, Exclusive };

class BorrowFlag {
 public:
  bool try_shared() {
    intptr_t s = state_.load(std::memory_order_relaxed);
    do {
      if (s < 0) return false;
    } while (!state_.compare_exchange_weak(s, s + 1, std::memory_order_acquire, std::memory_order_relaxed));
    return true;
  }
  bool try_exclusive() {
    intptr_t expected = 0;
    return state_.compare_exchange_strong(expected, -1, std::memory_order_acquire, std::memory_order_relaxed);
  }
  void release_shared() { state_.fetch_sub(1, std::memory_order_release); }
  void release_exclusive() { state_.store(0, std::memory_order_release); }

 private:
  std::atomic<intptr_t> state_{0};  // 0 free, n > 0 shared, -1 exclusive
};

// Takes the borrow for its lifetime; raises RuntimeError when it cannot.
class BorrowGuard {
 public:
  BorrowGuard(BorrowFlag& flag, Borrow kind);
  ~BorrowGuard();
  BorrowGuard(const BorrowGuard&) = delete;
  BorrowGuard& operator=(const BorrowGuard&) = delete;
  // False when the borrow was refused (the exception is set).
  bool ok() const { return taken_ != Borrow::None || wanted_ == Borrow::None; }

 private:
  BorrowFlag& flag_;
  Borrow wanted_;
  Borrow taken_ = Borrow::None;
};

// ---------------------------------------------------------------------------
// Python objects holding one engine record.

template <class Rec>
struct Object {
  PyObject_HEAD
  BorrowFlag borrow;
  bool live;  // rec constructed
  Rec rec;
};

// The member name of the call running on this thread ("Nuvra.flush"), for the
// test pause hook; empty outside a member.
const char* current_member();

// ---------------------------------------------------------------------------
// Argument conversion. Arg<T>::convert(obj, out) returns false with a Python
// exception set. A TypeError from it is reported by the binder as
// "argument '<name>': <text>".

template <class T>
struct Arg;

// Any object, passed on unchanged (borrowed for the call).
template <>
struct Arg<PyObject*> {
  static bool convert(PyObject* o, PyObject*& out) {
    out = o;
    return true;
  }
};

// A str (subclasses included) as UTF-8; lone surrogates raise the
// interpreter's UnicodeEncodeError.
template <>
struct Arg<std::string> {
  static bool convert(PyObject* o, std::string& out);
};

// A bool, or a NumPy boolean.
template <>
struct Arg<bool> {
  static bool convert(PyObject* o, bool& out);
};

// An int, or an object with __index__; OverflowError outside the range.
template <>
struct Arg<uint64_t> {
  static bool convert(PyObject* o, uint64_t& out);
};
template <>
struct Arg<int64_t> {
  static bool convert(PyObject* o, int64_t& out);
};

// A float, an int, or anything with __float__ / __index__.
template <>
struct Arg<double> {
  static bool convert(PyObject* o, double& out);
};

// None, or the inner conversion.
template <class T>
struct Arg<std::optional<T>> {
  static bool convert(PyObject* o, std::optional<T>& out) {
    if (o == Py_None) {
      out.reset();
      return true;
    }
    T v{};
    if (!Arg<T>::convert(o, v)) return false;
    out.emplace(std::move(v));
    return true;
  }
};

// Checks that `o` is a sequence but not a str; returns its length or -1 with
// TypeError set.
Py_ssize_t sequence_length(PyObject* o);

// A sequence (list, tuple, NumPy array, ...), item by item; a str is refused.
template <class T>
struct Arg<std::vector<T>> {
  static bool convert(PyObject* o, std::vector<T>& out) {
    Py_ssize_t n = sequence_length(o);
    if (n < 0) return false;
    out.clear();
    out.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      Ref item = Ref::steal(PySequence_GetItem(o, i));
      if (!item) return false;
      T v{};
      if (!Arg<T>::convert(item.get(), v)) return false;
      out.push_back(std::move(v));
    }
    return true;
  }
};

// ---------------------------------------------------------------------------
// Entry guard: no C++ exception crosses into the interpreter.

void set_error_from_current_exception() noexcept;

template <class F>
auto guarded(F&& f, decltype(f()) on_error) noexcept -> decltype(f()) {
  try {
    return f();
  } catch (...) {
    set_error_from_current_exception();
    return on_error;
  }
}

// ---------------------------------------------------------------------------
// Signatures: parsed from the doc's first line, "name($self, a, b=None)".

struct Param {
  std::string name;
  // Null when required. Owned and kept for the process (never released, so
  // nothing touches the interpreter from static destructors at exit).
  PyObject* default_value = nullptr;
};

struct Signature {
  std::string full_name;  // "Nuvra.open_dataset()" or "init_tracing()" in messages
  std::string member;     // "Nuvra.open_dataset", for the pause hook
  bool is_method = false; // "$self" first
  std::vector<Param> params;
  size_t required = 0;    // parameters without a default (all come first)
};

// Parses `doc` (its first line up to ")"); `owner` is the class name or empty
// for module functions. A malformed line is a programming error: it throws.
Signature parse_signature(std::string_view doc, std::string_view owner);

// Binds fastcall arguments to the signature's parameters: out[i] is a borrowed
// reference (the argument or the default). False with TypeError set on a call
// of the wrong shape.
bool bind_arguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    PyObject** out);

// Re-raises a TypeError pending from converting `param` as
// "argument '<param>': <text>"; other exceptions stay as they are.
void annotate_argument_error(const std::string& param);

// A compile-time string, so that each bound member has its own static data.
template <size_t N>
struct Literal {
  char text[N];
  constexpr Literal(const char (&s)[N]) { std::copy_n(s, N, text); }  // NOLINT
  constexpr std::string_view view() const { return std::string_view(text, N - 1); }
};

namespace detail {

template <class F>
struct FnTraits;
template <class R, class... A>
struct FnTraits<R (*)(A...)> {
  using Args = std::tuple<A...>;
  static constexpr size_t arity = sizeof...(A);
};

// Sets the current member name for the call's duration.
class MemberScope {
 public:
  explicit MemberScope(const char* name);
  ~MemberScope();

 private:
  const char* saved_;
};

template <class T>
using Stored = std::remove_cvref_t<T>;

// True when the first parameter of the tuple is `Self&`.
template <class Self, class Args>
struct FirstIs : std::false_type {};
template <class Self, class A0, class... A>
struct FirstIs<Self, std::tuple<A0, A...>> : std::is_same<A0, Self&> {};

template <Literal Doc, auto F>
struct Bound {
  static inline Signature sig;
  static inline std::string doc;

  using Traits = FnTraits<decltype(F)>;

  // The C++ parameters converted from Python (all but the object for methods).
  template <size_t First, size_t... I>
  static PyObject* convert_and_call(PyObject* self, PyObject** argv, std::index_sequence<I...>) {
    using Args = typename Traits::Args;
    std::tuple<Stored<std::tuple_element_t<First + I, Args>>...> values{};
    bool ok = true;
    ((ok = ok && convert_one<I>(argv[I], std::get<I>(values))), ...);
    if (!ok) return nullptr;
    if constexpr (First == 1) {
      using Self = std::remove_reference_t<std::tuple_element_t<0, Args>>;
      return std::apply([&](auto&... v) { return F(*reinterpret_cast<Self*>(self), std::move(v)...); }, values);
    } else {
      (void)self;
      return std::apply([&](auto&... v) { return F(std::move(v)...); }, values);
    }
  }

  template <size_t I, class T>
  static bool convert_one(PyObject* o, T& out) {
    if (Arg<T>::convert(o, out)) return true;
    annotate_argument_error(sig.params[I].name);
    return false;
  }
};

}  // namespace detail

// ---------------------------------------------------------------------------
// Classes.

// Makes a heap type named "nuvra._nuvra.<name>" that cannot be instantiated
// or subclassed, has no __dict__, weak references or GC, and no doc.
PyTypeObject* make_type(const char* qualified_name, size_t basicsize, void (*dealloc)(PyObject*),
                        PyMethodDef* methods, PyGetSetDef* getset, reprfunc repr);

// One Python class over Object<Rec>. Define it once (a function-local static)
// and call type() from the module's exec step; the type is made once per
// process.
template <class Rec>
class Class {
 public:
  using Obj = Object<Rec>;

  Class(const char* name, const char* qualified_name) : name_(name), qualified_(qualified_name) {}
  Class(const Class&) = delete;
  Class& operator=(const Class&) = delete;

  // An instance method ("m($self, ...)": F(Obj&, args...)) or a static method
  // ("m(...)": F(args...)), with the borrow the call takes.
  template <Literal Doc, auto F>
  Class& method(Borrow borrow = Borrow::None) {
    using B = detail::Bound<Doc, F>;
    B::sig = parse_signature(Doc.view(), name_);
    B::doc = std::string(Doc.view());
    constexpr size_t first = detail::FirstIs<Obj, typename B::Traits::Args>::value ? 1 : 0;
    if ((first == 1) != B::sig.is_method) throw std::logic_error("binding: $self does not match " + B::doc);
    if (B::sig.params.size() != B::Traits::arity - first)
      throw std::logic_error("binding: parameter count does not match " + B::doc);
    int flags = METH_FASTCALL | METH_KEYWORDS | (first == 1 ? 0 : METH_STATIC);
    methods_.push_back(PyMethodDef{names_.emplace_back(B::sig.member.substr(B::sig.member.rfind('.') + 1)).c_str(),
                                   reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(
                                       borrow == Borrow::Shared      ? &call<Doc, F, first, Borrow::Shared>
                                       : borrow == Borrow::Exclusive ? &call<Doc, F, first, Borrow::Exclusive>
                                                                     : &call<Doc, F, first, Borrow::None>)),
                                   flags, B::doc.c_str()});
    return *this;
  }

  // A read-only property: F(Obj&) -> new reference.
  template <Literal Name, auto F>
  Class& getter(Borrow borrow = Borrow::None) {
    getset_.push_back(PyGetSetDef{names_.emplace_back(Name.view()).c_str(),
                                  borrow == Borrow::Shared      ? &get<F, Borrow::Shared>
                                  : borrow == Borrow::Exclusive ? &get<F, Borrow::Exclusive>
                                                                : &get<F, Borrow::None>,
                                  nullptr, nullptr, nullptr});
    return *this;
  }

  // The representation slot: F(Obj&) -> new reference to a str.
  template <auto F>
  Class& repr(Borrow borrow = Borrow::None) {
    repr_ = borrow == Borrow::Shared      ? &get1<F, Borrow::Shared>
            : borrow == Borrow::Exclusive ? &get1<F, Borrow::Exclusive>
                                          : &get1<F, Borrow::None>;
    return *this;
  }

  // The type object, made on the first call; null with an exception set when
  // making it failed (a later call tries again).
  PyTypeObject* type() {
    if (type_) return type_;
    if (!sealed_) {
      methods_.push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
      getset_.push_back(PyGetSetDef{nullptr, nullptr, nullptr, nullptr, nullptr});
      sealed_ = true;
    }
    type_ = make_type(qualified_, sizeof(Obj), &dealloc, methods_.data(), getset_.data(), repr_);
    return type_;
  }

  // Adds the class to `module` under its name; -1 with an exception set.
  int add_to(PyObject* module) {
    PyTypeObject* t = type();
    if (!t) return -1;
    return PyModule_AddObjectRef(module, name_, reinterpret_cast<PyObject*>(t));
  }

  // A new object of this class holding a record built from `args`.
  template <class... A>
  PyObject* make(A&&... args) {
    PyTypeObject* t = type();
    if (!t) return nullptr;
    PyObject* o = t->tp_alloc(t, 0);
    if (!o) return nullptr;
    auto* obj = reinterpret_cast<Obj*>(o);
    new (&obj->borrow) BorrowFlag();
    obj->live = false;
    try {
      new (&obj->rec) Rec(std::forward<A>(args)...);
      obj->live = true;
    } catch (...) {
      Py_DECREF(o);
      set_error_from_current_exception();
      return nullptr;
    }
    return o;
  }

  // True when `o` is an instance of this class (subclasses included).
  bool check(PyObject* o) const { return type_ && PyObject_TypeCheck(o, type_); }

  // Called with each live record just before it is destroyed, the
  // interpreter lock held. The object must not be handed to Python there
  // (its reference count is 0), and no exception may be left set.
  Class& finalizer(void (*f)(Obj&)) {
    finalize_ = f;
    return *this;
  }

 private:
  static inline void (*finalize_)(Obj&) = nullptr;

  static void dealloc(PyObject* o) {
    PyTypeObject* t = Py_TYPE(o);
    auto* obj = reinterpret_cast<Obj*>(o);
    if (obj->live && finalize_) finalize_(*obj);
    if (obj->live) obj->rec.~Rec();
    obj->borrow.~BorrowFlag();
    t->tp_free(o);
    Py_DECREF(t);
  }

  // The type test of the object; TypeError when it is not ours.
  static bool check_self(PyObject* self, const char* member);

  template <Literal Doc, auto F, size_t First, Borrow B>
  static PyObject* call(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    using Bd = detail::Bound<Doc, F>;
    return guarded(
        [&]() -> PyObject* {
          const Signature& sig = Bd::sig;
          constexpr size_t n = Bd::Traits::arity - First;
          PyObject* argv[n > 0 ? n : 1];
          if (!bind_arguments(sig, args, PyVectorcall_NARGS(nargsf), kwnames, argv)) return nullptr;
          detail::MemberScope scope(sig.member.c_str());
          if constexpr (First == 1) {
            if (!check_self(self, sig.member.c_str())) return nullptr;
            BorrowGuard g(reinterpret_cast<Obj*>(self)->borrow, B);
            if (!g.ok()) return nullptr;
            return Bd::template convert_and_call<1>(self, argv, std::make_index_sequence<n>());
          } else {
            return Bd::template convert_and_call<0>(self, argv, std::make_index_sequence<n>());
          }
        },
        nullptr);
  }

  template <auto F, Borrow B>
  static PyObject* get1(PyObject* self) {
    return guarded(
        [&]() -> PyObject* {
          if (!check_self(self, "the attribute")) return nullptr;
          auto* obj = reinterpret_cast<Obj*>(self);
          BorrowGuard g(obj->borrow, B);
          if (!g.ok()) return nullptr;
          return F(*obj);
        },
        nullptr);
  }
  template <auto F, Borrow B>
  static PyObject* get(PyObject* self, void*) {
    return get1<F, B>(self);
  }

  const char* name_;
  const char* qualified_;
  std::vector<PyMethodDef> methods_;
  std::vector<PyGetSetDef> getset_;
  std::deque<std::string> names_;
  reprfunc repr_ = nullptr;
  bool sealed_ = false;
  PyTypeObject* type_ = nullptr;
};

template <class Rec>
bool Class<Rec>::check_self(PyObject* self, const char* member) {
  // The method descriptor already tests the class; this catches direct slot use.
  if (self != nullptr && Py_TYPE(self)->tp_dealloc == &dealloc) return true;
  PyErr_Format(PyExc_TypeError, "%s needs an object of its own class, not '%s'", member,
               self ? Py_TYPE(self)->tp_name : "NULL");
  return false;
}

// ---------------------------------------------------------------------------
// Module functions.

template <Literal Doc, auto F>
PyObject* call_function(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  using Bd = detail::Bound<Doc, F>;
  return guarded(
      [&]() -> PyObject* {
        constexpr size_t n = Bd::Traits::arity;
        PyObject* argv[n > 0 ? n : 1];
        if (!bind_arguments(Bd::sig, args, PyVectorcall_NARGS(nargsf), kwnames, argv)) return nullptr;
        detail::MemberScope scope(Bd::sig.member.c_str());
        return Bd::template convert_and_call<0>(self, argv, std::make_index_sequence<n>());
      },
      nullptr);
}

// A module-level function "name(params)": F(args...). The PyMethodDef lives
// for the process; make the function object with PyCFunction_NewEx.
template <Literal Doc, auto F>
PyMethodDef* function() {
  using B = detail::Bound<Doc, F>;
  static PyMethodDef def = [] {
    B::sig = parse_signature(Doc.view(), "");
    B::doc = std::string(Doc.view());
    if (B::sig.is_method || B::sig.params.size() != B::Traits::arity)
      throw std::logic_error("binding: parameters do not match " + B::doc);
    return PyMethodDef{B::sig.member.c_str(),
                       reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&call_function<Doc, F>)),
                       METH_FASTCALL | METH_KEYWORDS, B::doc.c_str()};
  }();
  return &def;
}

// Adds a module function made from `def` to `module`; -1 with an exception set.
int add_function(PyObject* module, PyMethodDef* def);

}  // namespace pynuvra::binding
