# The sources that build on both sides, stated once: the launcher's libraries compile them for
# Windows; the packer (host and Windows), the sanitizer tests and the fuzz targets compile the
# ones they need with their own options. Paths below the project root.
#   OMBRIX_PAYLOAD_FORMAT_SOURCES  the cache table's parser and SHA-256 (the packer writes what
#                                  they read)
#   OMBRIX_PAYLOAD_READER_SOURCES  the payload reader and the entry stream, with the payload's
#                                  fatal texts (the caller links a fatal_message of its own)
#   OMBRIX_QUOTING_SOURCES         the command-line quoting and the bounded copies it uses
set(OMBRIX_PAYLOAD_FORMAT_SOURCES common/sha256.cpp payload/cache_table.cpp)
set(OMBRIX_PAYLOAD_READER_SOURCES payload/payload_reader.cpp payload/entry_stream.cpp common/fatal_texts.cpp)
set(OMBRIX_QUOTING_SOURCES common/command_line.cpp common/wide_buffer.cpp)

# ombrix_portable_sources(VARIABLE LISTS...): the lists' sources as absolute paths.
function(ombrix_portable_sources variable)
  set(sources)
  foreach(list IN LISTS ARGN)
    foreach(source IN LISTS ${list})
      list(APPEND sources ${OMBRIX_ROOT}/${source})
    endforeach()
  endforeach()
  set(${variable} ${sources} PARENT_SCOPE)
endfunction()
