// The array file's record of a dataset's array against the dataset's schema
// in the metadata, checked before a region read allocates anything.
#pragma once

#include <string_view>

#include "nuvra/src/dataset.hpp"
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

// record_matches for a read through a handle whose metadata declares
// `array` of `dataset` with `schema`, `file` being that array's file. While
// the metadata file in `store` is no longer the version the handle read, a
// record that is missing (nothing pending either) or differs is a conflict
// that says another handle deleted or re-created the dataset and to reopen
// the store; else a missing record passes and one that differs is damage,
// as in record_matches. Only then is the metadata file's version asked for
// (one request).
tessra::error::Result<void> record_declared(const tessra::file::ArrayFile& file, std::string_view dataset,
                                            std::string_view array, const schema::ArraySchema& schema,
                                            const dataset::SharedMeta& meta,
                                            const platform::object_store::ObjectStore& store);

}  // namespace nuvra::record_check
