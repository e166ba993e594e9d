// The status page's files (hostapp/export/web/pages/), built into zemp-host so that the
// pages need nothing installed beside it but the charting library.
#pragma once

#include <cstddef>

struct EmbeddedFile {
    const char* name;  // the file's name in hostapp/export/web/pages/
    const unsigned char* bytes;
    std::size_t size;
};

extern const EmbeddedFile kEmbeddedFiles[];
extern const std::size_t kEmbeddedFileCount;
