# The page with the Xvfb test's probe script: frontend/dist copied to OUT, index.html loading
# probe.js before the page's own scripts.
#   cmake -DDIST=... -DPROBE=... -DOUT=... -P probe_page.cmake
file(REMOVE_RECURSE "${OUT}")
if(NOT EXISTS "${DIST}/index.html")
  file(MAKE_DIRECTORY "${OUT}")
  file(WRITE "${OUT}/index.html" "<!doctype html><title>page not built</title>")
  return()
endif()
file(COPY "${DIST}/" DESTINATION "${OUT}")
file(COPY "${PROBE}" DESTINATION "${OUT}")
file(READ "${OUT}/index.html" html)
string(REPLACE "<head>" "<head><script src=\"./probe.js\"></script>" html "${html}")
file(WRITE "${OUT}/index.html" "${html}")
