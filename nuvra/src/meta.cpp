#include "nuvra/src/meta.hpp"

#include <zstd.h>

#include <algorithm>
#include <bit>
#include <filesystem>
#include <iterator>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <unordered_map>

#include "nuvra/src/json.hpp"
#include "nuvra/src/msgpack.hpp"
#include "nuvra/src/wire.hpp"
#include "platform/src/tracing.hpp"
#include "tessra/src/codec.hpp"

namespace nuvra::meta {

using config::Codec;
using error::Error;
using error::fail;

const MetaFileKind kMetaFilesByPriority[6] = {
    {"nuvra.json", MetaFormat::Json, Codec::Uncompressed},
    {"nuvra.json.zst", MetaFormat::Json, Codec::Zstd},
    {"nuvra.json.lz4", MetaFormat::Json, Codec::Lz4},
    {"nuvra.msgpack", MetaFormat::MsgPack, Codec::Uncompressed},
    {"nuvra.msgpack.zst", MetaFormat::MsgPack, Codec::Zstd},
    {"nuvra.msgpack.lz4", MetaFormat::MsgPack, Codec::Lz4},
};

std::string_view file_name(MetaFormat format, Codec compression) {
  for (const auto& k : kMetaFilesByPriority)
    if (k.format == format && k.compression == compression) return k.name;
  return "nuvra.json";
}

Result<void> check_text(std::string_view what, std::string_view text) {
  if (wire::utf8_valid(text)) return {};
  return fail(Error::meta(std::string(what) + " '" + wire::utf8_lossy(text) + "' is not valid UTF-8: " +
                          wire::utf8_error(text)));
}

namespace {

// The first text of one dataset that is not UTF-8.
Result<void> check_texts(std::string_view dname, const DatasetMeta& ds) {
  TESSRA_TRY_VOID(check_text("dataset name", dname));
  for (const auto& [aname, schema] : ds.arrays) {
    TESSRA_TRY_VOID(check_text("array name", aname));
    for (const std::string& dim : schema.dimension_names) {
      TESSRA_TRY_VOID(check_text("dimension name", dim));
    }
  }
  for (const auto& [key, attr] : ds.attributes) {
    TESSRA_TRY_VOID(check_text("attribute key", key));
    if (attr.kind() == schema::Attr::Kind::String) {
      TESSRA_TRY_VOID(check_text("string attribute", attr.as_string()));
    }
  }
  return {};
}

// Whether both encode to the same bytes: equal, with floats compared bit
// for bit (0.0 and -0.0 are written differently; a NaN is the same NaN).
bool same_attr(const schema::Attr& a, const schema::Attr& b) {
  if (a.kind() == schema::Attr::Kind::Float && b.kind() == schema::Attr::Kind::Float) {
    return std::bit_cast<uint64_t>(a.as_float()) == std::bit_cast<uint64_t>(b.as_float());
  }
  return a == b;
}

bool same_encoding(const DatasetMeta& a, const DatasetMeta& b) {
  if (!(a.arrays == b.arrays) || a.attributes.size() != b.attributes.size()) return false;
  for (size_t i = 0; i < a.attributes.size(); ++i) {
    const auto& [ka, va] = a.attributes.at_index(i);
    const auto& [kb, vb] = b.attributes.at_index(i);
    if (ka != kb || !same_attr(va, vb)) return false;
  }
  return true;
}

Error encode_error(MetaFormat format, std::string text) {
  return format == MetaFormat::Json ? Error::meta(std::move(text)) : Error::meta_encode(std::move(text));
}

// Appends one dataset's entry in the format.
Result<void> write_dataset(MetaFormat format, std::string_view dname, const DatasetMeta& ds,
                           std::vector<uint8_t>& out) {
  if (format == MetaFormat::MsgPack) {
    msgpack::write_dataset(dname, ds, out);
    return {};
  }
  if (auto r = json::write_dataset(dname, ds, out); !r) return fail(Error::meta(std::move(r.error())));
  return {};
}

// The encoding without a cache: every text checked first, then written whole.
Result<std::vector<uint8_t>> encode_whole(const StoreMeta& meta, MetaFormat format) {
  for (const auto& [dname, ds] : meta.datasets) {
    if (auto v = check_texts(dname, ds); !v) return fail(encode_error(format, std::move(v).error().text()));
  }
  std::vector<uint8_t> out;
  if (format == MetaFormat::MsgPack) {
    msgpack::write_store_meta(meta, out);
  } else if (auto r = json::write_store_meta(meta, out); !r) {
    return fail(Error::meta(std::move(r.error())));
  }
  return out;
}

}  // namespace

bool same_record(const StoreMeta& a, const StoreMeta& b) {
  if (a.version != b.version || a.codec != b.codec || a.datasets.size() != b.datasets.size()) return false;
  for (size_t i = 0; i < a.datasets.size(); ++i) {
    const auto [ka, va] = a.datasets.at_index(i);
    const auto [kb, vb] = b.datasets.at_index(i);
    if (ka != kb) return false;
    if (a.datasets.shared_at(i) != b.datasets.shared_at(i) && !same_encoding(va, vb)) return false;
  }
  return true;
}

namespace {

Error zstd_error(size_t code) {
  return Error::io(std::make_error_code(std::errc::io_error), ZSTD_getErrorName(code));
}

Error out_of_memory() { return Error::io(std::make_error_code(std::errc::not_enough_memory)); }

// A zstd context freed with `Free` when it goes out of scope.
template <auto Free>
struct ZstdFree {
  template <class Ctx>
  void operator()(Ctx* c) const {
    Free(c);
  }
};
using CCtxPtr = std::unique_ptr<ZSTD_CCtx, ZstdFree<ZSTD_freeCCtx>>;
using DCtxPtr = std::unique_ptr<ZSTD_DCtx, ZstdFree<ZSTD_freeDCtx>>;

Result<platform::Bytes> zstd_compress(std::span<const uint8_t> in) {
  CCtxPtr ctx(ZSTD_createCCtx());
  if (!ctx) return fail(out_of_memory());
  ZSTD_CCtx* const cctx = ctx.get();
  size_t r = ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 0);
  if (ZSTD_isError(r)) return fail(zstd_error(r));
  std::vector<uint8_t> out;
  try {
    out.resize(ZSTD_compressBound(in.size()));
  } catch (const std::bad_alloc&) {
    return fail(out_of_memory());
  }
  ZSTD_inBuffer ib{in.data(), in.size(), 0};
  ZSTD_outBuffer ob{out.data(), out.size(), 0};
  do {
    r = ZSTD_compressStream2(cctx, &ob, &ib, ZSTD_e_end);
    if (ZSTD_isError(r)) return fail(zstd_error(r));
  } while (r != 0);
  out.resize(ob.pos);
  return platform::Bytes(std::move(out));
}

Result<platform::Bytes> zstd_decompress(std::span<const uint8_t> in) {
  DCtxPtr dctx(ZSTD_createDCtx());
  if (!dctx) return fail(out_of_memory());
  std::vector<uint8_t> out;
  ZSTD_inBuffer ib{in.data(), in.size(), 0};
  // Non-zero while a frame is open: at the start (no frame read yet) and
  // whenever the decoder still expects input.
  size_t pending = 1;
  const size_t step = ZSTD_DStreamOutSize();
  // One decoder call into `step` more bytes of output; the bytes it wrote.
  auto decode_step = [&] {
    const size_t old = out.size();
    out.resize(old + step);
    ZSTD_outBuffer ob{out.data() + old, step, 0};
    pending = ZSTD_decompressStream(dctx.get(), &ob, &ib);
    out.resize(old + ob.pos);
    return ob.pos;
  };
  try {
    while (ib.pos < ib.size) {
      decode_step();
      if (ZSTD_isError(pending)) return fail(zstd_error(pending));
    }
    // Flush what the decoder still holds for the last frame.
    while (pending != 0) {
      const size_t wrote = decode_step();
      if (ZSTD_isError(pending)) return fail(zstd_error(pending));
      if (wrote == 0 && pending != 0) break;
    }
  } catch (const std::bad_alloc&) {
    return fail(out_of_memory());
  }
  if (pending != 0)
    return fail(Error::io(std::make_error_code(std::errc::io_error), "incomplete frame"));
  return platform::Bytes(std::move(out));
}

// The framing of encoded bytes other than Uncompressed.
Result<platform::Bytes> frame(std::span<const uint8_t> bytes, Codec compression) {
  switch (compression) {
    case Codec::Zstd: return zstd_compress(bytes);
    case Codec::Lz4: {
      auto r = tessra::codec::Lz4Codec().compress(bytes);
      if (!r) return fail(Error::io(std::make_error_code(std::errc::invalid_argument), r.error().text()));
      return std::move(*r);
    }
    case Codec::Uncompressed: break;
  }
  return fail(Error::io(std::make_error_code(std::errc::invalid_argument)));
}

}  // namespace

Result<platform::Bytes> compress(std::vector<uint8_t> bytes, Codec compression) {
  if (compression == Codec::Uncompressed) return platform::Bytes(std::move(bytes));
  return frame(bytes, compression);
}

Result<platform::Bytes> decompress(std::span<const uint8_t> bytes, Codec compression) {
  switch (compression) {
    case Codec::Uncompressed: return platform::Bytes::copy_from(bytes);
    case Codec::Zstd: return zstd_decompress(bytes);
    case Codec::Lz4: {
      // The block codec's framing is the same: a u32 length, then one block.
      auto r = tessra::codec::Lz4Codec().decompress(bytes, 0);
      if (!r) return fail(Error::meta_lz4(r.error().text()));
      return std::move(*r);
    }
  }
  return fail(Error::io(std::make_error_code(std::errc::invalid_argument)));
}

EncodeCache::EncodeCache() = default;
EncodeCache::~EncodeCache() = default;

Result<platform::Bytes> EncodeCache::encode_locked(const StoreMeta& meta, MetaFormat format) {
  if (format != format_) {
    entries_.clear();
    last_ = {};
  }
  format_ = format;
  // The entries kept for this record, and the texts of the others checked
  // first, in order, so that the error is the one of the whole record.
  constexpr size_t kNone = static_cast<size_t>(-1);
  std::vector<size_t> kept(meta.datasets.size(), kNone);
  size_t kept_bytes = 0;
  bool same_as_last = last_.has_value() && meta.version == version_ && meta.codec == codec_ &&
                      meta.datasets.size() == entries_.size();
  // The entry of a name: at the same position as before, or looked up
  // (not when every entry went to an earlier dataset at its position).
  std::optional<std::unordered_map<std::string_view, size_t>> by_name;
  size_t in_place = 0;
  auto entry_of = [&](std::string_view name, size_t i) {
    if (i < entries_.size() && entries_[i].name == name) {
      ++in_place;
      return i;
    }
    if (in_place == entries_.size()) return kNone;
    if (!by_name) {
      by_name.emplace();
      by_name->reserve(entries_.size());
      for (size_t e = 0; e < entries_.size(); ++e) by_name->emplace(entries_[e].name, e);
    }
    auto it = by_name->find(name);
    return it == by_name->end() ? kNone : it->second;
  };
  for (size_t i = 0; i < meta.datasets.size(); ++i) {
    const auto [dname, ds] = meta.datasets.at_index(i);
    const auto& shared = meta.datasets.shared_at(i);
    const size_t e = entry_of(dname, i);
    if (e != kNone && (entries_[e].source == shared || same_encoding(*entries_[e].source, ds))) {
      entries_[e].source = shared;
      kept[i] = e;
      kept_bytes += entries_[e].bytes.size();
      same_as_last = same_as_last && e == i;
    } else if (auto v = check_texts(dname, ds); !v) {
      return fail(encode_error(format, std::move(v).error().text()));
    } else {
      same_as_last = false;
    }
  }
  if (same_as_last) return *last_;

  // The buffer of the last encoding is written into again once nothing else
  // holds it: the pages of a fresh one of this size each fault when written.
  last_.reset();
  framed_.reset();
  std::shared_ptr<std::vector<uint8_t>> buffer = std::move(buffer_);
  Entries next;
  try {
    // The new entries are guessed at the size of the kept ones; one
    // separator between two entries, and a head and tail of a few lines.
    const size_t fresh_count = static_cast<size_t>(std::ranges::count(kept, kNone));
    const size_t kept_count = kept.size() - fresh_count;
    const size_t guess = kept_bytes + (kept_count ? kept_bytes / kept_count : 1024) * fresh_count + kept.size() + 256;
    if (!buffer || buffer.use_count() > 1 || buffer->capacity() / 2 > guess) {
      buffer = std::make_shared<std::vector<uint8_t>>();
    }
    std::vector<uint8_t>& out = *buffer;
    out.clear();
    // With room to grow, so that the next few records fit.
    if (out.capacity() < guess) out.reserve(guess + guess / 4);
    next.reserve(meta.datasets.size());
    if (format == MetaFormat::MsgPack) {
      msgpack::write_head(meta, out);
    } else {
      json::write_head(meta, out);
    }
    for (size_t i = 0; i < meta.datasets.size(); ++i) {
      const auto [dname, ds] = meta.datasets.at_index(i);
      if (format == MetaFormat::Json && i > 0) json::write_separator(out);
      if (kept[i] != kNone) {
        Entry& entry = entries_[kept[i]];
        out.insert(out.end(), entry.bytes.begin(), entry.bytes.end());
        next.push_back(std::move(entry));
        continue;
      }
      Entry fresh{std::string(dname), meta.datasets.shared_at(i), {}};
      if (auto r = write_dataset(format, dname, ds, fresh.bytes); !r) {
        entries_.clear();
        last_ = {};
        return fail(std::move(r).error());
      }
      out.insert(out.end(), fresh.bytes.begin(), fresh.bytes.end());
      next.push_back(std::move(fresh));
    }
    if (format == MetaFormat::Json) json::write_tail(meta.datasets.size(), out);
  } catch (const std::bad_alloc&) {
    entries_.clear();
    last_ = {};
    throw;
  }
  entries_ = std::move(next);
  version_ = meta.version;
  codec_ = meta.codec;
  last_ = platform::Bytes(buffer, buffer->data(), buffer->size());
  buffer_ = std::move(buffer);
  return *last_;
}

Result<platform::Bytes> EncodeCache::file_bytes(const StoreMeta& meta, MetaFormat format, Codec compression) {
  std::lock_guard lock(mu_);
  return file_bytes_locked(meta, format, compression);
}

std::optional<Result<platform::Bytes>> EncodeCache::try_file_bytes(const StoreMeta& meta, MetaFormat format,
                                                                   Codec compression) {
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock) return std::nullopt;
  return file_bytes_locked(meta, format, compression);
}

Result<platform::Bytes> EncodeCache::file_bytes_locked(const StoreMeta& meta, MetaFormat format,
                                                       Codec compression) {
  TESSRA_TRY(platform::Bytes encoded, encode_locked(meta, format));
  if (compression == Codec::Uncompressed) return encoded;
  if (framed_ && framed_->compression == compression && framed_->source.data() == encoded.data() &&
      framed_->source.size() == encoded.size()) {
    return framed_->bytes;
  }
  framed_.reset();
  TESSRA_TRY(platform::Bytes framed, frame(encoded.span(), compression));
  framed_ = Framed{std::move(encoded), compression, framed};
  return framed;
}

Result<std::vector<uint8_t>> encode(const StoreMeta& meta, MetaFormat format, EncodeCache* cache) {
  try {
    if (!cache) return encode_whole(meta, format);
    TESSRA_TRY(platform::Bytes bytes, cache->file_bytes(meta, format, Codec::Uncompressed));
    return bytes.to_vector();
  } catch (const std::bad_alloc&) {
    return fail(encode_error(format, "out of memory while encoding the metadata"));
  }
}

Result<StoreMeta> decode(std::span<const uint8_t> bytes, MetaFormat format) {
  const bool is_json = format == MetaFormat::Json;
  auto wrap = [&](std::string text) { return is_json ? Error::meta(std::move(text)) : Error::meta_decode(std::move(text)); };
  wire::DR<StoreMeta> r;
  try {
    r = is_json ? json::read_store_meta(bytes) : msgpack::read_store_meta(bytes);
  } catch (const std::bad_alloc&) {
    return fail(wrap("out of memory while decoding the metadata"));
  }
  if (!r) return fail(wrap(r.error().text()));
  // Any name the file lists opens, also one that new datasets and arrays may
  // not take, as long as it can be written back (text) and, for an array
  // name, be the directory of its array file.
  for (const auto& [dname, ds] : r->datasets) {
    if (auto v = check_text("dataset name", dname); !v) return fail(wrap(v.error().text()));
    for (const auto& [aname, schema] : ds.arrays) {
      if (auto why = path_segment_fault(aname)) {
        return fail(wrap("array name '" + wire::utf8_lossy(aname) + "' of dataset '" + dname +
                         "' cannot name a directory of the store: " + std::string(*why)));
      }
    }
  }
  return std::move(*r);
}

namespace {

// The bytes of the metadata file, through the cache when there is one.
Result<platform::Bytes> file_bytes(const StoreMeta& meta, MetaFormat format, Codec compression,
                                   EncodeCache* cache) {
  if (cache) {
    try {
      return cache->file_bytes(meta, format, compression);
    } catch (const std::bad_alloc&) {
      return fail(encode_error(format, "out of memory while encoding the metadata"));
    }
  }
  TESSRA_TRY(std::vector<uint8_t> encoded, encode(meta, format));
  return compress(std::move(encoded), compression);
}

// The metadata file's name and its bytes as stored.
struct MetaFile {
  platform::object_store::ObjectPath path;
  platform::Bytes bytes;
};

Result<MetaFile> meta_file(const StoreMeta& meta, MetaFormat format, Codec compression,
                           EncodeCache* cache = nullptr) {
  TESSRA_TRY(platform::Bytes framed, file_bytes(meta, format, compression, cache));
  return MetaFile{meta_path(format, compression), std::move(framed)};
}

}  // namespace

std::optional<std::filesystem::path> staging_dir(const platform::object_store::ObjectStore& store, MetaFormat format,
                                                 Codec compression) {
  return store.staging_dir(meta_path(format, compression));
}

tessra::storage::StagedWrite stage_meta(const platform::object_store::ObjectStore& store, const StoreMeta& meta,
                                        MetaFormat format, Codec compression, EncodeCache* cache) {
  auto dir = staging_dir(store, format, compression);
  if (!dir) return {};
  auto file = meta_file(meta, format, compression, cache);
  if (!file) return {};
  return tessra::storage::StagedWrite::start(std::move(file->bytes), std::move(dir));
}

platform::object_store::ObjectPath meta_path(MetaFormat format, Codec compression) {
  // The six names are valid paths.
  return platform::object_store::ObjectPath::parse(file_name(format, compression)).value();
}

Result<std::string> save_meta_if(const platform::object_store::ObjectStore& store, const StoreMeta& meta,
                                 MetaFormat format, Codec compression,
                                 const platform::object_store::Precondition& condition,
                                 tessra::storage::StagedWrite* staged, EncodeCache* cache) {
  TESSRA_TRY(MetaFile file, meta_file(meta, format, compression, cache));
  auto& [path, framed] = file;
  if (staged) {
    if (auto written = staged->take(framed.span())) {
      TESSRA_TRY(std::optional<std::string> named,
                 store.put_file_if(path, written->fd(), framed.size(), true, condition));
      if (named) return std::move(*named);
    }
  }
  TESSRA_TRY(std::string version, store.put_if(path, std::move(framed), condition));
  return version;
}

Result<void> save_meta(const platform::object_store::ObjectStore& store, const StoreMeta& meta,
                       MetaFormat format, Codec compression, tessra::storage::StagedWrite* staged,
                       EncodeCache* cache) {
  TESSRA_TRY_VOID(save_meta_if(store, meta, format, compression, platform::object_store::Precondition::none(),
                               staged, cache));
  return {};
}

Result<void> remove_other_meta_files(const platform::object_store::ObjectStore& store, MetaFormat format,
                                     Codec compression) {
  for (const auto& k : kMetaFilesByPriority) {
    if (k.format == format && k.compression == compression) continue;
    TESSRA_TRY(auto path, platform::object_store::ObjectPath::parse(k.name));
    if (auto r = store.delete_object(path); !r && !r.error().is_not_found()) return fail(Error(r.error()));
  }
  return {};
}

namespace {

// What a local entry that is no regular file is, for messages.
std::string entry_kind(const std::filesystem::path& file) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::file_status own = fs::symlink_status(file, ec);
  std::string prefix;
  fs::file_status st = own;
  if (fs::is_symlink(own)) {
    st = fs::status(file, ec);
    if (!fs::exists(st)) return "a symbolic link to nothing";
    prefix = "a symbolic link to ";
  }
  switch (st.type()) {
    case fs::file_type::directory: return prefix + "a directory";
    case fs::file_type::fifo: return prefix + "a named pipe";
    case fs::file_type::socket: return prefix + "a socket";
    case fs::file_type::block: return prefix + "a block device";
    case fs::file_type::character: return prefix + "a character device";
    default: return prefix + "no regular file";
  }
}

// A store listing holds regular files only, so a local entry under a
// metadata name that is something else (a named pipe, a directory, a
// device, a dangling link) does not show, and the store would open without
// the metadata it may hold, to have it replaced by the next flush. Looks at
// the names ahead of `listed` in priority (all six when none is listed) on a
// store that keeps local files: such an entry fails the open, naming it.
Result<void> refuse_unlisted_meta_entries(const platform::object_store::ObjectStore& store, size_t listed) {
  namespace fs = std::filesystem;
  for (size_t i = 0; i < listed; ++i) {
    const MetaFileKind& k = kMetaFilesByPriority[i];
    TESSRA_TRY(auto path, platform::object_store::ObjectPath::parse(k.name));
    const std::optional<fs::path> dir = store.staging_dir(path);
    if (!dir) return {};
    const fs::path file = *dir / k.name;
    std::error_code ec;
    const fs::file_status own = fs::symlink_status(file, ec);
    if (own.type() == fs::file_type::none) {
      return fail(Error(platform::object_store::ObjectStoreError::io("stat", file.native(), ec)));
    }
    // Absent, or a regular file made since the listing.
    if (own.type() == fs::file_type::not_found || fs::is_regular_file(fs::status(file, ec))) continue;
    return fail(Error(platform::object_store::ObjectStoreError::other(
        "metadata file " + std::string(k.name) + " of " + store.describe() + " is " + entry_kind(file) +
        ", not a readable file; the store cannot be opened without its metadata")));
  }
  return {};
}

}  // namespace

Result<LoadedMeta> load_meta(const platform::object_store::ObjectStore& store) {
  TESSRA_TRY(auto listing, store.list_with_delimiter(platform::object_store::ObjectPath()));
  std::set<std::string_view, std::less<>> names;
  for (const auto& o : listing.objects) names.insert(o.location.filename());
  std::vector<const MetaFileKind*> present;
  for (const auto& k : kMetaFilesByPriority)
    if (names.contains(k.name)) present.push_back(&k);
  TESSRA_TRY_VOID(refuse_unlisted_meta_entries(
      store, present.empty() ? std::size(kMetaFilesByPriority) : size_t(present.front() - kMetaFilesByPriority)));
  if (present.empty()) return LoadedMeta{};
  const MetaFileKind& chosen = *present.front();
  if (present.size() > 1) {
    NUVRA_WARN("nuvra::meta", [&] {
      std::string list = "[";
      for (size_t i = 0; i < present.size(); ++i) {
        if (i) list += ", ";
        list += "\"" + std::string(present[i]->name) + "\"";
      }
      list += "]";
      return "multiple metadata files present (" + list + "); loading " + std::string(chosen.name) +
             " by priority order";
    }());
  }
  TESSRA_TRY(auto path, platform::object_store::ObjectPath::parse(chosen.name));
  TESSRA_TRY(platform::object_store::VersionedBytes read, store.get_versioned(path));
  TESSRA_TRY(platform::Bytes raw, decompress(read.data.span(), chosen.compression));
  TESSRA_TRY(StoreMeta meta, decode(raw.span(), chosen.format));
  return LoadedMeta{std::move(meta), chosen.format, chosen.compression, std::move(read.version)};
}

}  // namespace nuvra::meta
