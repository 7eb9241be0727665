/*
 * Implements the out-of-line half of the binding layer: str and list helpers, the borrow guard,
 * the per-thread member name, the Arg conversions, the C++-to-Python exception mapping, doc-line
 * signature parsing, argument binding with CPython-style error texts, and type and function
 * creation. parse_signature runs once when a member is registered. On each call, bind_arguments
 * fills one slot per parameter from the positional, keyword and default values. Each conversion
 * that fails with TypeError is then renamed by annotate_argument_error. The thread-local member
 * name is saved and restored by MemberScope, so nested member calls unwind to the outer name.
 */
#include "python/src/binding.hpp"

#include <cstring>
#include <string>

namespace pynuvra::binding {

// Strict decoding: invalid UTF-8 yields null with UnicodeDecodeError set.
PyObject* py_str(std::string_view s) {
  return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "strict");
}

PyObject* py_str_list(const std::vector<std::string>& items) {
  // PyList_New leaves the slots null; if an item fails, the Ref drops the partly filled list,
  // which list deallocation tolerates.
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < items.size(); ++i) {
    PyObject* s = py_str(items[i]);
    if (!s) return nullptr;
    // PyList_SET_ITEM steals `s`, so no decref follows.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), s);
  }
  return list.release();
}

PyObject* raise(PyObject* type, std::string_view message) {
  Ref text = Ref::steal(py_str(message));
  // If the message str itself cannot be made, that failure's exception stays set instead of
  // `type`.
  if (text) PyErr_SetObject(type, text.get());
  return nullptr;
}

std::string exception_text(PyObject* value) {
  if (!value) return {};
  Ref s = Ref::steal(PyObject_Str(value));
  // Either str() or the UTF-8 encoding can fail; the error is cleared so the caller can go on to
  // set its own exception.
  const char* text = s ? PyUnicode_AsUTF8(s.get()) : nullptr;
  if (!text) {
    PyErr_Clear();
    return "<unprintable exception>";
  }
  return text;
}

// ---------------------------------------------------------------------------

BorrowGuard::BorrowGuard(BorrowFlag& flag, Borrow kind) : flag_(flag), wanted_(kind) {
  // An exception is set only on refusal; taken_ then stays None, so ok() reports false and the
  // destructor releases nothing.
  switch (kind) {
    case Borrow::None:
      break;
    case Borrow::Shared:
      if (flag.try_shared())
        taken_ = Borrow::Shared;
      else
        PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
      break;
    case Borrow::Exclusive:
      if (flag.try_exclusive())
        taken_ = Borrow::Exclusive;
      else
        PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
      break;
  }
}

BorrowGuard::~BorrowGuard() {
  // Releases exactly the kind that was taken, never the wanted kind.
  if (taken_ == Borrow::Shared) flag_.release_shared();
  if (taken_ == Borrow::Exclusive) flag_.release_exclusive();
}

namespace {
// Starts as "", so current_member() outside any member yields empty text.
thread_local const char* tl_member = "";
}

const char* current_member() { return tl_member; }

namespace detail {
// Keeps the previous name so that a nested member call restores the outer one on exit.
MemberScope::MemberScope(const char* name) : saved_(tl_member) { tl_member = name; }
MemberScope::~MemberScope() { tl_member = saved_; }
}  // namespace detail

// ---------------------------------------------------------------------------
// Conversions.

namespace {

bool wrong_type(PyObject* o, const char* wanted) {
  PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to '%s'", Py_TYPE(o)->tp_name, wanted);
  return false;
}

bool is_numpy_bool(PyObject* o) {
  const char* name = Py_TYPE(o)->tp_name;
  // Both spellings of the NumPy boolean type name are accepted, matched by the type's name rather
  // than by importing NumPy.
  return std::strcmp(name, "numpy.bool") == 0 || std::strcmp(name, "numpy.bool_") == 0;
}

}  // namespace

bool Arg<std::string>::convert(PyObject* o, std::string& out) {
  if (!PyUnicode_Check(o)) return wrong_type(o, "str");
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(o, &n);  // lone surrogates: UnicodeEncodeError
  if (!s) return false;
  out.assign(s, static_cast<size_t>(n));
  return true;
}

bool Arg<bool>::convert(PyObject* o, bool& out) {
  if (PyBool_Check(o)) {
    out = o == Py_True;
    return true;
  }
  // Plain ints, even 0 and 1, are refused; only real bools and NumPy booleans pass.
  if (!is_numpy_bool(o)) return wrong_type(o, "bool");
  int t = PyObject_IsTrue(o);
  if (t < 0) return false;
  out = t != 0;
  return true;
}

bool Arg<uint64_t>::convert(PyObject* o, uint64_t& out) {
  // PyNumber_Index takes an int or an object with __index__, so a float raises TypeError here.
  Ref i = Ref::steal(PyNumber_Index(o));
  if (!i) return false;
  unsigned long long v = PyLong_AsUnsignedLongLong(i.get());
  // -1 (all bits set) is also a valid value, so only a pending exception marks failure; a negative
  // int gives OverflowError.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  out = v;
  return true;
}

bool Arg<int64_t>::convert(PyObject* o, int64_t& out) {
  Ref i = Ref::steal(PyNumber_Index(o));
  if (!i) return false;
  long long v = PyLong_AsLongLong(i.get());
  if (v == -1 && PyErr_Occurred()) return false;
  out = v;
  return true;
}

bool Arg<double>::convert(PyObject* o, double& out) {
  // Falls back to __index__ when there is no __float__, so ints are accepted.
  double v = PyFloat_AsDouble(o);
  if (v == -1.0 && PyErr_Occurred()) return false;
  out = v;
  return true;
}

Py_ssize_t sequence_length(PyObject* o) {
  // A str is a sequence of characters, so it is refused explicitly rather than split into
  // one-letter items.
  if (PyUnicode_Check(o)) {
    PyErr_SetString(PyExc_TypeError, "a str is not taken as a list");
    return -1;
  }
  if (!PySequence_Check(o)) {
    wrong_type(o, "Sequence");
    return -1;
  }
  return PySequence_Size(o);
}

// ---------------------------------------------------------------------------

void set_error_from_current_exception() noexcept {
  try {
    // Rethrows the in-flight exception, so this must be called from inside a catch handler; with
    // none active, std::terminate is called.
    throw;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "unexpected C++ exception");
  }
}

// ---------------------------------------------------------------------------
// Signatures.

namespace {

// Only spaces are trimmed, not tabs or newlines.
std::string_view trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// None, True, False, a quoted text or a decimal integer.
Ref parse_literal(std::string_view t) {
  // The singletons are borrowed, which adds a reference, so every branch returns an owned
  // reference.
  if (t == "None") return Ref::borrow(Py_None);
  if (t == "True") return Ref::borrow(Py_True);
  if (t == "False") return Ref::borrow(Py_False);
  // No escapes are processed: 'a b' becomes the str "a b".
  if (t.size() >= 2 && (t.front() == '"' || t.front() == '\'') && t.back() == t.front()) {
    return Ref::steal(py_str(t.substr(1, t.size() - 2)));
  }
  std::string digits(t);
  char* end = nullptr;
  // "-5" parses to -5; "5x" stops at 'x' and an empty text parses nothing, so both reach the
  // throw.
  long long v = std::strtoll(digits.c_str(), &end, 10);
  if (!digits.empty() && end && *end == '\0') return Ref::steal(PyLong_FromLongLong(v));
  throw std::logic_error("binding: unsupported default " + digits);
}

// Splits a parameter list at commas outside quotes.
std::vector<std::string_view> split_params(std::string_view list) {
  // "a, b='x,y', c" splits into "a", "b='x,y'", "c". A trailing empty part is dropped; an empty
  // part in the middle is kept.
  std::vector<std::string_view> out;
  char quote = 0;
  size_t start = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    char c = list[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == ',') {
      out.push_back(trim(list.substr(start, i - start)));
      start = i + 1;
    }
  }
  std::string_view last = trim(list.substr(start));
  if (!last.empty()) out.push_back(last);
  return out;
}

}  // namespace

Signature parse_signature(std::string_view doc, std::string_view owner) {
  size_t open = doc.find('(');
  // The name is the text before the first '('. The list must end with the ")\n--\n\n" marker that
  // CPython uses for __text_signature__.
  size_t close = doc.find(")\n--\n\n");
  if (open == std::string_view::npos || close == std::string_view::npos || close < open)
    throw std::logic_error("binding: doc lacks a signature line: " + std::string(doc));
  Signature sig;
  std::string_view name = doc.substr(0, open);
  // The owner "Nuvra" with "open_dataset(...)" gives the member "Nuvra.open_dataset" and the full
  // name "Nuvra.open_dataset()".
  sig.member = owner.empty() ? std::string(name) : std::string(owner) + "." + std::string(name);
  sig.full_name = sig.member + "()";
  std::vector<std::string_view> parts = split_params(doc.substr(open + 1, close - open - 1));
  size_t i = 0;
  // "$self" is recognised only in first place and is not kept as a parameter.
  if (!parts.empty() && parts[0] == "$self") {
    sig.is_method = true;
    i = 1;
  }
  for (; i < parts.size(); ++i) {
    Param p;
    size_t eq = parts[i].find('=');
    p.name = std::string(trim(parts[i].substr(0, eq)));
    if (eq != std::string_view::npos) {
      // The literal's reference is released into the Param and kept for the process.
      p.default_value = parse_literal(trim(parts[i].substr(eq + 1))).release();
      if (!p.default_value) throw std::runtime_error("binding: default value could not be made");
    } else if (sig.required != sig.params.size()) {
      throw std::logic_error("binding: required parameter after a default in " + std::string(doc));
    } else {
      ++sig.required;
    }
    sig.params.push_back(std::move(p));
  }
  return sig;
}

// ---------------------------------------------------------------------------
// Argument binding and the texts of a call of the wrong shape.

namespace {

bool too_many_positional(const Signature& sig, Py_ssize_t given) {
  // With 1 of 3 parameters required and 4 given: "f() takes from 1 to 3 positional arguments but 4
  // were given".
  const char* was = given == 1 ? "was" : "were";
  if (sig.required != sig.params.size()) {
    PyErr_Format(PyExc_TypeError, "%s takes from %zu to %zu positional arguments but %zd %s given",
                 sig.full_name.c_str(), sig.required, sig.params.size(), given, was);
  } else {
    PyErr_Format(PyExc_TypeError, "%s takes %zu positional arguments but %zd %s given", sig.full_name.c_str(),
                 sig.params.size(), given, was);
  }
  return false;
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'".
std::string join_names(const std::vector<const std::string*>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      // Two names get no comma, giving "'a' and 'b'".
      if (names.size() > 2) out += ',';
      out += i + 1 == names.size() ? " and " : " ";
    }
    out += '\'';
    out += *names[i];
    out += '\'';
  }
  return out;
}

}  // namespace

bool bind_arguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    PyObject** out) {
  size_t n = sig.params.size();
  // Excess positionals are rejected before any keyword is looked at.
  if (static_cast<size_t>(nargs) > n) return too_many_positional(sig, nargs);
  // A slot left null marks a parameter not yet supplied.
  for (size_t i = 0; i < n; ++i) out[i] = i < static_cast<size_t>(nargs) ? args[i] : nullptr;
  Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    // By the vectorcall convention, the keyword values follow the positionals in `args`, hence
    // args[nargs + k].
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    size_t idx = n;
    for (size_t i = 0; i < n; ++i) {
      if (PyUnicode_CompareWithASCIIString(key, sig.params[i].name.c_str()) == 0) {
        idx = i;
        break;
      }
    }
    if (idx == n) {
      PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%U'", sig.full_name.c_str(), key);
      return false;
    }
    // A slot filled already, by position or by an earlier keyword, is a duplicate.
    if (out[idx]) {
      PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'", sig.full_name.c_str(),
                   sig.params[idx].name.c_str());
      return false;
    }
    out[idx] = args[nargs + k];
  }
  std::vector<const std::string*> missing;
  // Only the first `required` slots can be missing, since all defaults come after them.
  for (size_t i = 0; i < sig.required; ++i) {
    if (!out[i]) missing.push_back(&sig.params[i].name);
  }
  if (!missing.empty()) {
    PyErr_Format(PyExc_TypeError, "%s missing %zu required positional %s: %s", sig.full_name.c_str(), missing.size(),
                 missing.size() == 1 ? "argument" : "arguments", join_names(missing).c_str());
    return false;
  }
  for (size_t i = sig.required; i < n; ++i) {
    // Defaults are borrowed from the Param, which holds them for the process.
    if (!out[i]) out[i] = sig.params[i].default_value;
  }
  return true;
}

void annotate_argument_error(const std::string& param) {
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  // Normalising gives an exception instance, so str() yields the message. The Refs drop the old
  // exception once PyErr_Format has replaced it.
  PyErr_NormalizeException(&type, &value, &tb);
  Ref t = Ref::steal(type), v = Ref::steal(value), b = Ref::steal(tb);
  std::string text = exception_text(v.get());
  // "'float' object cannot be converted to 'str'" becomes "argument 'name': 'float' object cannot
  // be converted to 'str'".
  PyErr_Format(PyExc_TypeError, "argument '%s': %s", param.c_str(), text.c_str());
}

// ---------------------------------------------------------------------------
// Types and functions.

PyTypeObject* make_type(const char* qualified_name, size_t basicsize, void (*dealloc)(PyObject*),
                        PyMethodDef* methods, PyGetSetDef* getset, reprfunc repr) {
  // Five slots cover three fixed ones, the optional repr and the terminator.
  PyType_Slot slots[5];
  int n = 0;
  slots[n++] = {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)};
  slots[n++] = {Py_tp_methods, methods};
  slots[n++] = {Py_tp_getset, getset};
  if (repr) slots[n++] = {Py_tp_repr, reinterpret_cast<void*>(repr)};
  slots[n] = {0, nullptr};
  // An itemsize of 0 gives fixed-size instances. Without Py_TPFLAGS_BASETYPE or HAVE_GC, the type
  // cannot be subclassed and is not tracked by the collector.
  PyType_Spec spec{qualified_name, static_cast<int>(basicsize), 0,
                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE, slots};
  return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
}

int add_function(PyObject* module, PyMethodDef* def) {
  // The module name becomes the function's __module__.
  Ref module_name = Ref::steal(PyModule_GetNameObject(module));
  if (!module_name) return -1;
  Ref fn = Ref::steal(PyCFunction_NewEx(def, nullptr, module_name.get()));
  if (!fn) return -1;
  // PyModule_AddObjectRef takes its own reference, so `fn` still drops the one it holds.
  return PyModule_AddObjectRef(module, def->ml_name, fn.get());
}

}  // namespace pynuvra::binding
