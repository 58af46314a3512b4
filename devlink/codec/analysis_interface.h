#pragma once
// analysis_interface: what a stream reassembler offers its owner. The slots
// are, in order, get_msg_length, push_msg, pop_msg and the destructor.

class analysis_interface {
 public:
  // Size of the part of a unit that tells its length.
  virtual int get_msg_length(char* data) = 0;
  // Feeds received bytes; 0 when stored.
  virtual int push_msg(char* data, int len) = 0;
  // Cuts one unit.
  virtual int pop_msg(char*& unit, int& length, int& command) = 0;
  virtual ~analysis_interface() = default;
};
