/*
 * Compares the array file's record of a dataset (element type and shape) with the schema the
 * metadata declares. record_matches looks only at the file. record_declared builds on it and asks
 * the store for the metadata file's version only when the record differs or is missing, so that it
 * can report either damage or a dataset changed by another handle.
 */
#include "nuvra/src/record_check.hpp"

#include <algorithm>
#include <string>

#include "nuvra/src/array.hpp"
#include "platform/src/text.hpp"

namespace nuvra::record_check {

tessra::error::Result<void> record_matches(const tessra::file::ArrayFile& file, std::string_view dataset,
                                           const schema::ArraySchema& schema) {
  // A null result means the file holds no record for this dataset, which passes here.
  const tessra::layout::ArrayMeta* rec = file.resolve_array_meta(dataset);
  if (!rec) return {};
  const auto& shape = rec->layout.shape;
  // The four-iterator std::equal also fails when the ranks differ. Each recorded extent is widened
  // from 32 to 64 bits before it is compared; for example, a record of {4, 5} against a schema of
  // {4, 5, 1} does not match.
  const bool same_shape = std::equal(shape.begin(), shape.end(), schema.shape.begin(), schema.shape.end(),
                                     [](uint32_t a, uint64_t b) { return uint64_t{a} == b; });
  if (rec->dtype == schema.dtype && same_shape) return {};
  // Widens the recorded shape to the schema's element type so both shapes print through the same
  // list formatter.
  const std::vector<uint64_t> recorded(shape.begin(), shape.end());
  return tessra::error::fail(tessra::error::Error::invalid_footer(
      "record of " + platform::debug_quote(dataset) + " does not match the metadata: " + rec->dtype.fmt() + " " +
      platform::debug_list(recorded) + " in the array file, " + schema.dtype.fmt() + " " +
      platform::debug_list(schema.shape) + " declared"));
}

namespace {

// Puts plain single quotes around the name without escaping it. The conflict messages use this,
// while record_matches uses debug_quote.
std::string quoted(std::string_view name) { return "'" + std::string(name) + "'"; }

}  // namespace

tessra::error::Result<void> record_declared(const tessra::file::ArrayFile& file, std::string_view dataset,
                                            std::string_view array, const schema::ArraySchema& schema,
                                            const dataset::SharedMeta& meta,
                                            const platform::object_store::ObjectStore& store) {
  using tessra::error::Error;
  const tessra::layout::ArrayMeta* rec = file.resolve_array_meta(dataset);
  if (rec) {
    // Runs the pure file check first. A matching record returns at once without any store request.
    auto matches = record_matches(file, dataset, schema);
    if (matches) return matches;
    // Unchanged metadata over a record that differs: the file is damaged.
    if (auto unchanged = meta.stored_unchanged(store); !unchanged || *unchanged) return matches;
    // Reached only when the record differs and the store reports that the metadata file changed
    // since this handle read it. The shape is copied to 64-bit values for printing, as in
    // record_matches.
    const std::vector<uint64_t> recorded(rec->layout.shape.begin(), rec->layout.shape.end());
    return tessra::error::fail(Error::conflict(
        "dataset " + quoted(dataset) + " was re-created by another handle since this handle read the store's "
        "metadata (array " + quoted(array) + " is " + rec->dtype.fmt() + " " + platform::debug_list(recorded) +
        " in " + array::base_path(array) + ", " + schema.dtype.fmt() + " " + platform::debug_list(schema.shape) +
        " declared); reopen the store"));
  }
  // No record while the metadata file is the one read: the read reports it.
  if (auto unchanged = meta.stored_unchanged(store); !unchanged || *unchanged) return {};
  // No record, and the metadata file changed since it was read: the dataset was deleted or
  // re-created elsewhere. When the file is unchanged, or its version cannot be read, the missing
  // record passes instead.
  return tessra::error::fail(Error::conflict(
      "dataset " + quoted(dataset) + " was deleted or re-created by another handle since this handle read the "
      "store's metadata (array " + quoted(array) + " has no record of it in " + array::base_path(array) +
      "); reopen the store"));
}

}  // namespace nuvra::record_check
