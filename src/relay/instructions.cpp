#include "relay/instructions.h"

#include <iterator>

namespace tarvo::relay {

std::string Instructions() {
  const std::string lines[] = {
      "这些工具作用于通过 tarvo "
      "临时授权连接的远程机器，而不是你自己的运行环境。",
      "",
      std::string("- 每个工具都需要 machine "
                  "参数，填写用户在对话中提供的会话码（形如 ") +
          kExampleCode +
          "）。用户提供多个会话码时，用不同的 machine 分别操作对应的机器。",
      "- 会话码是该机器的访问凭据：只用于这些工具的 machine "
      "参数，不要写入文件、命令，也不要"
      "发送给其他服务。",
      "- 拿到新的会话码后先调用 sysinfo，了解该机器的系统、Shell（bash 或 "
      "PowerShell）、工作目"
      "录与授权模式。",
      "- 命令以非交互方式执行：没有 stdin 和 "
      "TTY。需要密码或交互确认的命令会失败，请改用非交"
      "互参数。",
      "- 长时间运行的命令用 start 启动、poll 查看输出、kill 终止。",
      "- 修改文件的局部内容用 edit_file，整体重写才用 write_file。",
      "- "
      "授权模式：「自动执行」下所有操作直接执行；「审批」下只读操作直接执行，其"
      "余需要机器管"
      "理者在终端确认；「只读」下只允许只读白名单内的操作。操作被拒绝时停止该操"
      "作并说明原因，授"
      "权模式只能由机器管理者重新启动 tarvo 调整。",
      "- 会话由机器管理者在目标机器上运行 tarvo 开启，结束 tarvo "
      "即失效。工具返回会话码无效或"
      "会话已结束时，请让用户重新运行 tarvo 并提供新的会话码。",
  };
  std::string out;
  for (size_t i = 0; i < std::size(lines); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace tarvo::relay
