/*
 * Decides whether an address belongs to the application's own pages, by prefix and the character
 * that follows it.
 */
#include "shell/app_origin.h"

namespace pathmole {

bool is_app_page_uri(std::string_view uri) {
  if (!uri.starts_with(app_origin)) return false;
  std::string_view rest = uri.substr(app_origin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

}  // namespace pathmole
