#include "nuvra/src/meta.hpp"

#include <zstd.h>

#include <filesystem>
#include <iterator>
#include <memory>
#include <new>
#include <set>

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

// The first text of the record that is not UTF-8, checked before encoding so
// that neither writer produces a file its reader refuses.
Result<void> check_texts(const StoreMeta& meta) {
  for (const auto& [dname, ds] : meta.datasets) {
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
  }
  return {};
}

}  // namespace

Result<std::vector<uint8_t>> encode(const StoreMeta& meta, MetaFormat format) {
  if (auto v = check_texts(meta); !v) {
    if (format == MetaFormat::Json) return fail(std::move(v).error());
    return fail(Error::meta_encode(v.error().text()));
  }
  try {
    if (format == MetaFormat::MsgPack) return msgpack::write_store_meta(meta);
    auto text = json::write_store_meta(meta);
    if (!text) return fail(Error::meta(std::move(text.error())));
    return std::vector<uint8_t>(text->begin(), text->end());
  } catch (const std::bad_alloc&) {
    std::string msg = "out of memory while encoding the metadata";
    return fail(format == MetaFormat::Json ? Error::meta(msg) : Error::meta_encode(msg));
  }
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

}  // namespace

Result<platform::Bytes> compress(std::vector<uint8_t> bytes, Codec compression) {
  switch (compression) {
    case Codec::Uncompressed: return platform::Bytes(std::move(bytes));
    case Codec::Zstd: return zstd_compress(bytes);
    case Codec::Lz4: {
      auto r = tessra::codec::Lz4Codec().compress(bytes);
      if (!r) return fail(Error::io(std::make_error_code(std::errc::invalid_argument), r.error().text()));
      return std::move(*r);
    }
  }
  return fail(Error::io(std::make_error_code(std::errc::invalid_argument)));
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

// The metadata file's name and its bytes as stored.
struct MetaFile {
  platform::object_store::ObjectPath path;
  platform::Bytes bytes;
};

Result<MetaFile> meta_file(const StoreMeta& meta, MetaFormat format, Codec compression) {
  TESSRA_TRY(std::vector<uint8_t> encoded, encode(meta, format));
  TESSRA_TRY(platform::Bytes framed, compress(std::move(encoded), compression));
  TESSRA_TRY(auto path, platform::object_store::ObjectPath::parse(file_name(format, compression)));
  return MetaFile{std::move(path), std::move(framed)};
}

}  // namespace

tessra::storage::StagedWrite stage_meta(const platform::object_store::ObjectStore& store, const StoreMeta& meta,
                                        MetaFormat format, Codec compression) {
  auto file = meta_file(meta, format, compression);
  if (!file) return {};
  auto dir = store.staging_dir(file->path);
  if (!dir) return {};
  return tessra::storage::StagedWrite::start(file->bytes.to_vector(), std::move(dir));
}

platform::object_store::ObjectPath meta_path(MetaFormat format, Codec compression) {
  // The six names are valid paths.
  return platform::object_store::ObjectPath::parse(file_name(format, compression)).value();
}

Result<void> save_meta(const platform::object_store::ObjectStore& store, const StoreMeta& meta,
                       MetaFormat format, Codec compression, tessra::storage::StagedWrite* staged) {
  TESSRA_TRY(MetaFile file, meta_file(meta, format, compression));
  auto& [path, framed] = file;
  if (staged) {
    if (auto written = staged->take(framed.span())) {
      TESSRA_TRY(bool named, store.put_file(path, written->fd(), framed.size(), true));
      if (named) return {};
    }
  }
  TESSRA_TRY_VOID(store.put(path, std::move(framed)));
  return {};
}

Result<std::string> save_meta_if(const platform::object_store::ObjectStore& store, const StoreMeta& meta,
                                 MetaFormat format, Codec compression,
                                 const platform::object_store::Precondition& condition,
                                 tessra::storage::StagedWrite* staged) {
  TESSRA_TRY(MetaFile file, meta_file(meta, format, compression));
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
