# fish completion for kestro: commands, options, key names and saved boxes.

function __kestro_saved_boxes
    kestro devices --json 2>/dev/null | sed -n 's/^{"type":"device","box":"\([^"]*\)".*/\1/p'
end

function __kestro_key_names
    kestro key --help 2>/dev/null | sed -n 's/.*按键名：\([^，]*\)，.*/\1/p' | string split ' '
end

set -l __kestro_commands connect fingerprint shell key text push install uninstall reboot scan devices add remove clear remote helper help

complete -c kestro -f
complete -c kestro -s s -l serial -x -a '(__kestro_saved_boxes)' -d '要操作的设备'
complete -c kestro -l all -d '操作所有保存的设备'
complete -c kestro -l jobs -x -d '最多几台同时传文件'
complete -c kestro -l json -d '输出 JSON 行'
complete -c kestro -s h -l help -d '显示帮助'
complete -c kestro -s V -l version -d '显示版本'

complete -c kestro -n "not __fish_seen_subcommand_from $__kestro_commands" -a connect -d '连接设备并记为默认设备'
complete -c kestro -n "not __fish_seen_subcommand_from $__kestro_commands" -a fingerprint -d '显示本机钥匙的指纹和公钥'
complete -c kestro -n "not __fish_seen_subcommand_from $__kestro_commands" -a shell -d '在设备上执行命令，或打开交互式 shell'
complete -c kestro -n "not __fish_seen_subcommand_from $__kestro_commands" -a key -d '按遥控器按键'
complete -c kestro -n "not __fish_seen_subcommand_from $__kestro_commands" -a text -d '把文字输入到电视上'
complete -c kestro -n "not __fish_seen_subcommand_from $__kestro_commands" -a push -d '把本地文件传到设备上'
complete -c kestro -n "not __fish_seen_subcommand_from $__kestro_commands" -a install -d '安装 APK'
complete -c kestro -n "not __fish_seen_subcommand_from $__kestro_commands" -a uninstall -d '卸载盒子上的应用'
complete -c kestro -n "not __fish_seen_subcommand_from $__kestro_commands" -a reboot -d '重启设备'
complete -c kestro -n "not __fish_seen_subcommand_from $__kestro_commands" -a scan -d '扫描局域网里的电视盒子'
complete -c kestro -n "not __fish_seen_subcommand_from $__kestro_commands" -a devices -d '列出保存的设备'
complete -c kestro -n "not __fish_seen_subcommand_from $__kestro_commands" -a add -d '保存一个设备'
complete -c kestro -n "not __fish_seen_subcommand_from $__kestro_commands" -a remove -d '删除保存的设备'
complete -c kestro -n "not __fish_seen_subcommand_from $__kestro_commands" -a clear -d '清空所有保存的设备'
complete -c kestro -n "not __fish_seen_subcommand_from $__kestro_commands" -a remote -d '在终端里当遥控器用'
complete -c kestro -n "not __fish_seen_subcommand_from $__kestro_commands" -a helper -d '电视上的输入助手'
complete -c kestro -n "not __fish_seen_subcommand_from $__kestro_commands" -a help -d '显示帮助'

complete -c kestro -n "__fish_seen_subcommand_from key" -a '(__kestro_key_names)'
complete -c kestro -n "__fish_seen_subcommand_from connect remove" -a '(__kestro_saved_boxes)'
complete -c kestro -n "__fish_seen_subcommand_from install" -F
complete -c kestro -n "__fish_seen_subcommand_from install" -l downgrade -d '允许装旧版本'
complete -c kestro -n "__fish_seen_subcommand_from install" -l replace -d '签名不同时先卸载'
complete -c kestro -n "__fish_seen_subcommand_from push" -F
complete -c kestro -n "__fish_seen_subcommand_from shell" -l timeout -x -d '命令最多运行的秒数'
complete -c kestro -n "__fish_seen_subcommand_from scan" -l prefix -x -d '网段'
complete -c kestro -n "__fish_seen_subcommand_from scan" -l interface -x -a '(__fish_print_interfaces)' -d '网络接口'
complete -c kestro -n "__fish_seen_subcommand_from scan" -l port -x -d '端口'
complete -c kestro -n "__fish_seen_subcommand_from add" -l name -x -d '显示的名字'
complete -c kestro -n "__fish_seen_subcommand_from helper; and not __fish_seen_subcommand_from status install remove" -a 'status install remove'
complete -c kestro -n "__fish_seen_subcommand_from helper; and __fish_seen_subcommand_from install" -l helper-dir -r -a '(__fish_complete_directories)' -d '安装包所在的文件夹'
complete -c kestro -n "__fish_seen_subcommand_from help" -a "$__kestro_commands"
