/*
 * Gathers the build's constants into one configuration returned by value, making a string of its
 * own from each constant view, so that a caller can change or move the result and leave the
 * constants untouched.
 */
#include "main/config.h"

#include <string>

namespace pathmole::config {

AppConfig app_config() {
  // Every window setting except the title is the shell's default.
  WindowConfig main_window;
  main_window.label = "main";
  main_window.url = "index.html";
  main_window.title = std::string(product_name);
  main_window.width = 800.0;
  main_window.height = 600.0;

  AppConfig config;
  config.product_name = std::string(product_name);
  config.version = std::string(version_text);
  config.identifier = std::string(identifier);
  config.summary = std::string(summary);
  config.license = std::string(license);
  config.website = std::string(website);
  config.window = main_window;
  return config;
}

}  // namespace pathmole::config
