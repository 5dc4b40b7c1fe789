# cmake -DNPM=npm -DUI=ui -DSTAMP=file -P NpmCi.cmake
# Installs the page's npm packages with `npm ci` unless node_modules is already newer than the lock
# file (npm records each install in node_modules/.package-lock.json), then touches STAMP.
set(record ${UI}/node_modules/.package-lock.json)
if(NOT EXISTS ${record} OR ${UI}/package-lock.json IS_NEWER_THAN ${record})
  execute_process(COMMAND ${NPM} ci --no-audit --no-fund WORKING_DIRECTORY ${UI}
                  RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "npm ci in ${UI} failed (${result})")
  endif()
endif()
file(TOUCH ${STAMP})
