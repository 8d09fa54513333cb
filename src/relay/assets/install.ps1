# 可执行文件只保存在本次运行的临时目录中，校验后在当前终端前台运行。
param([string[]]$TarvoArguments = @())

& {
  $ErrorActionPreference = 'Stop'
  # 进度条会让 Windows PowerShell 的下载慢很多倍。
  $ProgressPreference = 'SilentlyContinue'

  $relay = @@RELAY@@

  $arch = [System.Runtime.InteropServices.RuntimeInformation]::OSArchitecture.ToString().ToLowerInvariant()
  switch ($arch) {
    'x64' { $arch = 'amd64' }
    'arm64' { $arch = 'arm64' }
    default { throw '不支持此处理器架构。' }
  }
  $asset = "tarvo_windows_$arch.exe"

  $root = [System.IO.Path]::GetFullPath([System.IO.Path]::GetTempPath())
  $dir = [System.IO.Path]::GetFullPath([System.IO.Path]::Combine($root, 'tarvo-' + [guid]::NewGuid().ToString('N')))
  if (-not $dir.StartsWith($root, [System.StringComparison]::OrdinalIgnoreCase)) {
    throw '临时目录路径有误。'
  }
  New-Item -ItemType Directory -Path $dir | Out-Null

  try {
    $exe = [System.IO.Path]::Combine($dir, $asset)
    $sums = [System.IO.Path]::Combine($dir, 'SHA256SUMS')
    # 直接写入文件，不依赖响应的内容类型来解码，Windows PowerShell 和 PowerShell 7 都适用。
    Invoke-WebRequest -UseBasicParsing -Uri "$relay/downloads/$asset" -OutFile $exe
    Invoke-WebRequest -UseBasicParsing -Uri "$relay/downloads/SHA256SUMS" -OutFile $sums

    $text = [System.IO.File]::ReadAllText($sums, [System.Text.Encoding]::UTF8)
    $line = [regex]::Match($text, '(?m)^([0-9A-Fa-f]{64})[^\S\r\n]+' + [regex]::Escape($asset) + '[^\S\n]*$')
    $actual = (Get-FileHash -Algorithm SHA256 -LiteralPath $exe).Hash
    if (-not $line.Success -or -not [string]::Equals($actual, $line.Groups[1].Value, [System.StringComparison]::OrdinalIgnoreCase)) {
      throw '二进制文件校验失败。'
    }

    & $exe --relay $relay @TarvoArguments
    if ($LASTEXITCODE -ne 0) {
      throw "tarvo 已退出，退出码：$LASTEXITCODE"
    }
  } finally {
    Remove-Item -LiteralPath $dir -Recurse -Force -ErrorAction SilentlyContinue
  }
}
