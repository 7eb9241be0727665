// A short tour of what the engine does so far.
#include <cstdio>

#include "tessra/src/dtype.hpp"
#include "tessra/src/error.hpp"

int main() {
  using tessra::dtype::DType;
  using tessra::dtype::Tag;
  DType t = DType::fixed_size_list(DType::list(Tag::Int8), 3);
  std::printf("element type: %s\n", t.fmt().c_str());
  auto err = tessra::error::Error::dtype_mismatch(Tag::Int32, Tag::Float64);
  std::printf("error: %s\n", err.to_string().c_str());
  return 0;
}
