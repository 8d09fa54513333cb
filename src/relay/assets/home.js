// 复制按钮：把同一命令块中的代码文本写入剪贴板，并短暂显示“已复制”。
document.addEventListener('click', (event) => {
  const button = event.target instanceof Element ? event.target.closest('button[data-copy]') : null;
  const code = button && button.parentElement.querySelector('code');
  if (!code || !navigator.clipboard) return;
  navigator.clipboard.writeText(code.textContent).then(() => {
    button.setAttribute('data-copied', '');
    clearTimeout(button.copiedTimer);
    button.copiedTimer = setTimeout(() => button.removeAttribute('data-copied'), 1600);
  }, () => {});
});
