# Build settings: values fixed when the client is built (not read at run time).
# The client's version is the project's (project(VERSION) in CMakeLists.txt);
# build_settings.h carries it to the manifest and to the client status.
set(AMBREL_API_BASE "https://rpa.keldo.example" CACHE STRING "Built-in platform base URL (also the update host)")
set(AMBREL_TOKEN_PREFIX "kdt_" CACHE STRING "Fixed four-character prefix of device tokens")

set(AMBREL_DEV_TOKEN "dev-token" CACHE STRING "Development placeholder device token (never a bound token)")
set(AMBREL_PUBLISH_URL "https://item.upload.taobao.com/sell/ai/category.htm" CACHE STRING "Publish page handed to the worker")
set(AMBREL_SHOP_HOME_TAOBAO "https://myseller.taobao.com/" CACHE STRING "Shop home page: taobao")
set(AMBREL_SHOP_HOME_PDD "https://mms.pinduoduo.com/" CACHE STRING "Shop home page: pdd")
set(AMBREL_SHOP_HOME_DOUYIN "https://fxg.jinritemai.com/" CACHE STRING "Shop home page: douyin")
set(AMBREL_UPDATE_PUBKEY "" CACHE STRING "Base64 of the update signing public-key file")
option(AMBREL_DEV_UPDATE_KEY "Trust the repository's development update key (development builds only)" OFF)
if(AMBREL_DEV_UPDATE_KEY)
  file(READ ${PROJECT_SOURCE_DIR}/tools/dev-update-key/dev-update.pub.base64 dev_update_pubkey)
  string(STRIP "${dev_update_pubkey}" AMBREL_UPDATE_PUBKEY)
endif()
# The development shell directory: its parent (the repository root) is the development
# project directory, and its resources/ holds the development worker scripts.
# A Windows build made on a Linux host sees that host's tree through wine's drive Z:
# (the root "/"); a path without a drive would not be absolute there.
set(dev_shell_dir "${PROJECT_SOURCE_DIR}/app-shell")
if(WIN32 AND CMAKE_HOST_UNIX)
  set(dev_shell_dir "Z:${dev_shell_dir}")
endif()
set(AMBREL_DEV_SHELL_DIR "${dev_shell_dir}" CACHE PATH "Development shell directory")

configure_file(${PROJECT_SOURCE_DIR}/cmake/build_settings.h.in ${PROJECT_BINARY_DIR}/generated/build_settings.h @ONLY)
