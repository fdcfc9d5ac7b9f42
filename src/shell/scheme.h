// The application scheme that serves the embedded page to the web view.
#pragma once

#include <webkit2/webkit2.h>

#include <string>
#include <string_view>

#include "common/task_pool.h"
#include "config/embedded_files.h"

namespace torvi::shell {

// What the scheme answers with: the embedded files, decompressed on a worker of `tasks`, and the
// content security policy that every answer carries. The files and the pool must outlive every
// request of the web context.
struct SchemeContent {
  const config::EmbeddedFileTable& files;
  std::string policy;
  TaskPool& tasks;
};

// Registers the scheme on `context`, secure and open to CORS requests (module scripts and fonts
// are fetched so), answering each request from `content`.
void register_scheme(WebKitWebContext* context, SchemeContent content);

// The content type the scheme sends for an embedded file path.
const char* content_type_for(std::string_view path);

}  // namespace torvi::shell
