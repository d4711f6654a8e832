# Tests of the M2M kit's runtime (m2m/runtime.cmake): runtime helpers, framing, endpoints on
# loopback, cipher, key-exchange arithmetic, configuration, result texts, rendezvous client.
vb_add_gtest(m2m_runtime_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/runtime/RuntimeTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/runtime/FramingTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/runtime/EndpointTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/runtime/CipherTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/runtime/CryptoTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/runtime/ConfigTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/runtime/ResultTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/runtime/RendezvousTest.cpp
  LIBS m2m_runtime vb::httplib OpenSSL::SSL OpenSSL::Crypto vb_test_support
  LABELS m2m
  TIMEOUT 600)

# libFuzzer targets (fuzzing build only): the frame cutter, and the configuration and
# rendezvous-reply parsers.
vb_add_fuzzer(m2m_framing_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/runtime/FramingFuzz.cpp
  LIBS m2m_runtime
  SECONDS 60
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/runtime/corpus/framing)
vb_add_fuzzer(m2m_text_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/runtime/TextFuzz.cpp
  LIBS m2m_runtime
  SECONDS 30
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/runtime/corpus/text
  MALLOC_CONTEXT 5)
