# cmake -DIN=live-runtime.js -DOUT=copy.js -DKEY=base64-spki -DKEY_ID=hex -P embed-key.cmake
# Writes the live runtime's script with the registry's public key in place.
file(READ "${IN}" text)
string(REPLACE "@VT_REGISTRY_PUBLIC_KEY@" "${KEY}" text "${text}")
string(REPLACE "@VT_REGISTRY_KEY_ID@" "${KEY_ID}" text "${text}")
file(WRITE "${OUT}.tmp" "${text}")
file(RENAME "${OUT}.tmp" "${OUT}")
