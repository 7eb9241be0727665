// The array file's record of a dataset's array against the dataset's schema
// in the metadata, checked before a region read allocates anything.
#pragma once

#include <string_view>

#include "nuvra/src/schema.hpp"
#include "tessra/src/error.hpp"
#include "tessra/src/file.hpp"

namespace nuvra::record_check {

// The record of `dataset` in `file` must carry the element type and shape the
// schema declares: a record that differs is a damaged file (the shape read
// from it could ask for any amount of memory). A missing record passes; the
// read reports it.
tessra::error::Result<void> record_matches(const tessra::file::ArrayFile& file, std::string_view dataset,
                                           const schema::ArraySchema& schema);

}  // namespace nuvra::record_check
