# cmake -DIN=script.js -DOUT=copy.js -DNAMES=A,B -DA=value -DB=value -P embed-build-values.cmake
# Writes a copy of a front-end script with each @NAME@ replaced by the value
# the build gives for NAME.
file(READ "${IN}" text)
string(REPLACE "," ";" names "${NAMES}")
foreach(name IN LISTS names)
  string(REPLACE "@${name}@" "${${name}}" text "${text}")
endforeach()
file(WRITE "${OUT}.tmp" "${text}")
file(RENAME "${OUT}.tmp" "${OUT}")
