# cmake -DDIR=folder -DBINARY=file -P embed_fixture.cmake
# Writes the folder that embed_page_test embeds: names and bytes that a careless C++ writer
# would mangle (quotes, backslashes, "?", non-ASCII, NUL and high bytes, empty files, depth).
file(REMOVE_RECURSE "${DIR}")
file(MAKE_DIRECTORY "${DIR}/assets" "${DIR}/a/b/c")
file(WRITE "${DIR}/index.html" "<!doctype html>\n<div id=\"root\"></div>\n")
file(WRITE "${DIR}/assets/index-0123abcd.js"
     "const s = \"q\\\"uote\\\\back\"; /* ??= ??/ ??' */\t\r\n\\0\\1\\12\\x41 `${s}` 100%\n")
file(WRITE "${DIR}/a/b/c/deep.txt" "deep\n")
file(WRITE "${DIR}/with space.txt" "space\n")
file(WRITE "${DIR}/q\"uote\\back?.txt" "odd name\n")
file(WRITE "${DIR}/名前.txt" "名前\n")
file(WRITE "${DIR}/empty" "")
file(WRITE "${DIR}/.hidden" "hidden\n")
file(COPY_FILE "${BINARY}" "${DIR}/assets/binary.png")
