# The library's sources, one list for the library, its test object library and the fuzz target.
set(tevraCommSources tevraComm.cpp tevraState.cpp tevraPool.cpp tevraReply.cpp tevraThread.cpp
  tevraSocket.cpp tevraDispatch.cpp tevraConfig.cpp tevra.cpp msgQ.cpp)
