# Warnings and sanitizers for every target of the project.
add_compile_options(-Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
                    -Wcast-align -Wunused -Woverloaded-virtual
                    -Wimplicit-fallthrough)
if(VELKON_WERROR)
  add_compile_options(-Werror)
endif()

if(VELKON_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(VELKON_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT VELKON_SANITIZE STREQUAL "")
  message(FATAL_ERROR "VELKON_SANITIZE must be empty, 'address' or 'thread'")
endif()
