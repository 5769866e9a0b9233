# Copies the shipped resources beside the program (cmake -DSRC=... -DDST=... -P);
# without a source folder the program gets an empty resources/.
file(MAKE_DIRECTORY ${DST})
if(EXISTS ${SRC})
  file(COPY ${SRC}/ DESTINATION ${DST})
endif()
