# The Debian package: `cpack -G DEB` in a release build directory packs what
# `cmake --install` would install (kov-mcp) under /usr.
set(CPACK_PACKAGE_NAME kov-mcp)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "kov-mcp maintainers <maintainers@users.noreply.c-seed-efe9b1dc.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "MCP server that saves a coding agent's tokens")
# The long description keeps Debian's line length: CPack indents each line.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "kov-mcp sits beside a host coding agent (Claude Code, Codex, OpenCode,"
  "OpenClaw) as a Model Context Protocol server on standard input and output."
  "It hands verified subtasks to a cheap model on the Gonka network, compresses"
  "check output, journals everything in SQLite and reports the savings.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# dpkg-shlibdeps adds the shared libraries the binary links. libcurl is not
# among them: it is loaded on the first model request, so it is named here
# with the programs kov-mcp runs.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "git, bubblewrap, libcurl4")
set(CPACK_GENERATOR DEB)
include(CPack)
