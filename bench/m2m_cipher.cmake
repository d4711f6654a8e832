# The M2M kit's cipher against `openssl speed -evp aes-128-cbc`: run bench/m2m_cipher/run.sh.
add_executable(m2m_cipher_bench ${CMAKE_CURRENT_LIST_DIR}/m2m_cipher/CipherBench.cpp)
target_link_libraries(m2m_cipher_bench PRIVATE m2m_runtime)
