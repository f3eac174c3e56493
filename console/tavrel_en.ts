<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en" sourcelanguage="ja">
<context>
    <name>TForm1</name>
    <message>
        <source>０</source>
        <translation>0</translation>
    </message>
    <message>
        <source>１</source>
        <translation>1</translation>
    </message>
    <message>
        <source>２</source>
        <translation>2</translation>
    </message>
    <message>
        <source>３</source>
        <translation>3</translation>
    </message>
    <message>
        <source>４</source>
        <translation>4</translation>
    </message>
    <message>
        <source>５</source>
        <translation>5</translation>
    </message>
    <message>
        <source>６</source>
        <translation>6</translation>
    </message>
    <message>
        <source>７</source>
        <translation>7</translation>
    </message>
    <message>
        <source>８</source>
        <translation>8</translation>
    </message>
    <message>
        <source>９</source>
        <translation>9</translation>
    </message>
    <message>
        <source>Quenlix ボード サンプルプログラム</source>
        <translation>Quenlix board sample program</translation>
    </message>
    <message>
        <source>入力チャンネル設定</source>
        <translation>Input channel settings</translation>
    </message>
    <message>
        <source>サンプリング表示</source>
        <translation>Sampling display</translation>
    </message>
    <message>
        <source>サンプリング条件設定</source>
        <translation>Sampling conditions</translation>
    </message>
    <message>
        <source>スキャンクロック選択</source>
        <translation>Scan clock</translation>
    </message>
    <message>
        <source>内部（２０ＭＨｚ）</source>
        <translation>Internal (20 MHz)</translation>
    </message>
    <message>
        <source>内部（１６．３８４ＭＨｚ）</source>
        <translation>Internal (16.384 MHz)</translation>
    </message>
    <message>
        <source>外部（↓）</source>
        <translation>External (falling)</translation>
    </message>
    <message>
        <source>外部（↑）</source>
        <translation>External (rising)</translation>
    </message>
    <message>
        <source>サンプリングクロック</source>
        <translation>Sampling clock</translation>
    </message>
    <message>
        <source>Ｓ</source>
        <translation>s</translation>
    </message>
    <message>
        <source>ｍＳ</source>
        <translation>ms</translation>
    </message>
    <message>
        <source>μＳ</source>
        <translation>µs</translation>
    </message>
    <message>
        <source>スキャンクロック周期（内部）</source>
        <translation>Scan clock period (internal)</translation>
    </message>
    <message>
        <source>トリガモード</source>
        <translation>Trigger mode</translation>
    </message>
    <message>
        <source>ポストトリガ</source>
        <translation>Post-trigger</translation>
    </message>
    <message>
        <source>プリトリガ</source>
        <translation>Pre-trigger</translation>
    </message>
    <message>
        <source>クロック指定</source>
        <translation>Clock given as</translation>
    </message>
    <message>
        <source>周期</source>
        <translation>Period</translation>
    </message>
    <message>
        <source>分周比</source>
        <translation>Divider</translation>
    </message>
    <message>
        <source>クロック周波数</source>
        <translation>Clock frequency (Hz)</translation>
    </message>
    <message>
        <source>クロック分周比</source>
        <translation>Clock divider</translation>
    </message>
    <message>
        <source>サンプリング数</source>
        <translation>Samples</translation>
    </message>
    <message>
        <source>バイナリ/2&apos;Comp</source>
        <translation>Binary/2&apos;s comp.</translation>
    </message>
    <message>
        <source>バイナリ</source>
        <translation>Straight binary</translation>
    </message>
    <message>
        <source>２の補数</source>
        <translation>Two&apos;s complement</translation>
    </message>
    <message>
        <source>入力モード</source>
        <translation>Input mode</translation>
    </message>
    <message>
        <source>シングル</source>
        <translation>Single-ended</translation>
    </message>
    <message>
        <source>差動</source>
        <translation>Differential</translation>
    </message>
    <message>
        <source>トリガ源</source>
        <translation>Trigger source</translation>
    </message>
    <message>
        <source>ソフトトリガ</source>
        <translation>Software trigger</translation>
    </message>
    <message>
        <source>内部レベル＋</source>
        <translation>Internal level +</translation>
    </message>
    <message>
        <source>内部レベル－</source>
        <translation>Internal level −</translation>
    </message>
    <message>
        <source>内部エッジ↑</source>
        <translation>Internal edge, rising</translation>
    </message>
    <message>
        <source>内部エッジ↓</source>
        <translation>Internal edge, falling</translation>
    </message>
    <message>
        <source>内部アウトレンジ</source>
        <translation>Internal out of range</translation>
    </message>
    <message>
        <source>内部インレンジ</source>
        <translation>Internal in range</translation>
    </message>
    <message>
        <source>デュアルスロープ（＋）</source>
        <translation>Dual slope (+)</translation>
    </message>
    <message>
        <source>デュアルスロープ（－）</source>
        <translation>Dual slope (−)</translation>
    </message>
    <message>
        <source>外部エッジ↑</source>
        <translation>External edge, rising</translation>
    </message>
    <message>
        <source>外部エッジ↓</source>
        <translation>External edge, falling</translation>
    </message>
    <message>
        <source>転送サイズ</source>
        <translation>Transfer size</translation>
    </message>
    <message>
        <source>メモリサイズ</source>
        <translation>Memory size</translation>
    </message>
    <message>
        <source>ＣＳＶファイル保存</source>
        <translation>Save CSV file</translation>
    </message>
    <message>
        <source>表示範囲</source>
        <translation>Display range</translation>
    </message>
    <message>
        <source>中心</source>
        <translation>Centre</translation>
    </message>
    <message>
        <source>±幅</source>
        <translation>± width</translation>
    </message>
    <message>
        <source>トリガレベル</source>
        <translation>Trigger level</translation>
    </message>
    <message>
        <source>レベル（高）</source>
        <translation>Level (high)</translation>
    </message>
    <message>
        <source>レベル（低）</source>
        <translation>Level (low)</translation>
    </message>
    <message>
        <source>ボード検出</source>
        <translation>Detect</translation>
    </message>
    <message>
        <source>ボード枚数</source>
        <translation>Boards</translation>
    </message>
    <message>
        <source>オープン</source>
        <translation>Open</translation>
    </message>
    <message>
        <source>パラメータセット</source>
        <translation>Set parameters</translation>
    </message>
    <message>
        <source>サンプリング</source>
        <translation>Sample</translation>
    </message>
    <message>
        <source>データ表示</source>
        <translation>Show data</translation>
    </message>
    <message>
        <source>クローズ</source>
        <translation>Close</translation>
    </message>
    <message>
        <source>入力レンジ・スキャン設定</source>
        <translation>Input range and scan settings</translation>
    </message>
    <message>
        <source>入力レンジ設定</source>
        <translation>Input range</translation>
    </message>
    <message>
        <source>スキャン順序</source>
        <translation>Scan order</translation>
    </message>
    <message>
        <source>入力チャンネル</source>
        <translation>Input channel</translation>
    </message>
    <message>
        <source>±１０．２４Ｖ</source>
        <translation>±10.24 V</translation>
    </message>
    <message>
        <source>±５．１２Ｖ</source>
        <translation>±5.12 V</translation>
    </message>
    <message>
        <source>±２．５６Ｖ</source>
        <translation>±2.56 V</translation>
    </message>
    <message>
        <source>±１．２８Ｖ</source>
        <translation>±1.28 V</translation>
    </message>
    <message>
        <source>チャンネル</source>
        <translation>Channel </translation>
    </message>
    <message>
        <source>スキャン</source>
        <translation>Scan </translation>
    </message>
    <message>
        <source>その他の機能</source>
        <translation>Other functions</translation>
    </message>
    <message>
        <source>１スキャン</source>
        <translation>One scan</translation>
    </message>
    <message>
        <source>汎用入力</source>
        <translation>Aux input</translation>
    </message>
    <message>
        <source>汎用出力</source>
        <translation>Aux output</translation>
    </message>
    <message>
        <source>ステータス</source>
        <translation>Status</translation>
    </message>
    <message>
        <source>ポストサンプル</source>
        <translation>Post samples</translation>
    </message>
    <message>
        <source>プリサンプル</source>
        <translation>Pre samples</translation>
    </message>
    <message>
        <source>QUENLIXが見当たりません</source>
        <translation>No Quenlix board found</translation>
    </message>
    <message>
        <source>QUENLIX発見</source>
        <translation>Quenlix board found</translation>
    </message>
    <message>
        <source>Quenlix_Start_Driver 失敗</source>
        <translation>Quenlix_Start_Driver failed</translation>
    </message>
    <message>
        <source>Quenlix_Start_Driver 成功</source>
        <translation>Quenlix_Start_Driver succeeded</translation>
    </message>
    <message>
        <source>Quenlix_Stop_Driver 失敗</source>
        <translation>Quenlix_Stop_Driver failed</translation>
    </message>
    <message>
        <source>Quenlix_Close_Driver 失敗</source>
        <translation>Quenlix_Close_Driver failed</translation>
    </message>
    <message>
        <source>Quenlix_Close_Driver 成功</source>
        <translation>Quenlix_Close_Driver succeeded</translation>
    </message>
    <message>
        <source>クロック周波数が 0 Hz では外部クロックの周期を求められません</source>
        <translation>A clock frequency of 0 Hz gives the external clock no period</translation>
    </message>
    <message>
        <source>Quenlix_Set_SampLoop 失敗</source>
        <translation>Quenlix_Set_SampLoop failed</translation>
    </message>
    <message>
        <source>Quenlix_Set_SampLoop 成功</source>
        <translation>Quenlix_Set_SampLoop succeeded</translation>
    </message>
    <message>
        <source>Set MessageRequest 失敗</source>
        <translation>Set MessageRequest failed</translation>
    </message>
    <message>
        <source>Set MessageRequest 成功</source>
        <translation>Set MessageRequest succeeded</translation>
    </message>
    <message>
        <source>プリトリガバッファがない</source>
        <translation>No pre-trigger memory set</translation>
    </message>
    <message>
        <source>即トリガでプリトリガは不可</source>
        <translation>Pre-trigger is impossible with the software trigger</translation>
    </message>
    <message>
        <source>ID=%1 のボードが停止しません</source>
        <translation>Board ID=%1 does not stop</translation>
    </message>
    <message>
        <source>指定サンプリング終了</source>
        <translation>Requested sampling finished</translation>
    </message>
    <message>
        <source>ID=%1 のボードの状態を読めません（%2: %3）</source>
        <translation>Cannot read the status of board ID=%1 (%2: %3)</translation>
    </message>
    <message>
        <source>メッセージ受信</source>
        <translation>Message received</translation>
    </message>
    <message>
        <source>エラーフラグ</source>
        <translation>Error flag</translation>
    </message>
    <message>
        <source>ID=のケーブル脱落</source>
        <translation>ID=: cable came off</translation>
    </message>
    <message>
        <source>GetStatus 失敗</source>
        <translation>GetStatus failed</translation>
    </message>
    <message>
        <source>Quenlixがオープンされていません</source>
        <translation>Quenlix is not open</translation>
    </message>
    <message>
        <source>Quenlix_Get_OneScan 失敗</source>
        <translation>Quenlix_Get_OneScan failed</translation>
    </message>
    <message>
        <source>Quenlix_Get_OneScan 成功</source>
        <translation>Quenlix_Get_OneScan succeeded</translation>
    </message>
    <message>
        <source>汎用入力失敗</source>
        <translation>Aux input failed</translation>
    </message>
    <message>
        <source>設定値不適当</source>
        <translation>Unsuitable value</translation>
    </message>
    <message>
        <source>設定値範囲外</source>
        <translation>Value out of range</translation>
    </message>
    <message>
        <source>設定値不良</source>
        <translation>Invalid value</translation>
    </message>
    <message>
        <source>汎用出力失敗</source>
        <translation>Aux output failed</translation>
    </message>
    <message>
        <source>汎用出力完</source>
        <translation>Aux output done</translation>
    </message>
    <message>
        <source>メモリ領域が不足しています。</source>
        <translation>Not enough memory.</translation>
    </message>
    <message>
        <source>ライブ表示</source>
        <translation>Live view</translation>
    </message>
    <message>
        <source>表示時間（秒）</source>
        <translation>Span (s)</translation>
    </message>
    <message>
        <source>表示ボード</source>
        <translation>Board</translation>
    </message>
    <message>
        <source>トリガ待ち</source>
        <translation>Waiting for the trigger</translation>
    </message>
    <message>
        <source>サンプリング中</source>
        <translation>Sampling</translation>
    </message>
    <message>
        <source>終了</source>
        <translation>Done</translation>
    </message>
    <message>
        <source>%1 スキャン/秒</source>
        <translation>%1 scans/s</translation>
    </message>
    <message>
        <source>上書き %1</source>
        <translation>%1 overwritten</translation>
    </message>
    <message>
        <source>保存…</source>
        <translation>Save…</translation>
    </message>
    <message>
        <source>サンプリングデータの保存</source>
        <translation>Save the sampled data</translation>
    </message>
    <message>
        <source>CSV (*.csv);;HDF5 (*.h5 *.hdf5);;すべてのファイル (*)</source>
        <translation>CSV (*.csv);;HDF5 (*.h5 *.hdf5);;All files (*)</translation>
    </message>
    <message>
        <source>保存できませんでした</source>
        <translation>Not saved</translation>
    </message>
    <message>
        <source>保存できる単発サンプリングのデータがありません</source>
        <translation>There is no finished single run to save</translation>
    </message>
    <message>
        <source>ID=%1 のプリトリガデータを読めません（%2: %3）</source>
        <translation>Cannot read the pre-trigger data of board ID=%1 (%2: %3)</translation>
    </message>
    <message>
        <source>ID=%1 のデータを読めません（%2: %3）</source>
        <translation>Cannot read the data of board ID=%1 (%2: %3)</translation>
    </message>
    <message>
        <source>保存中… %1</source>
        <translation>Saving… %1</translation>
    </message>
    <message>
        <source>中止</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>保存中…</source>
        <translation>Saving…</translation>
    </message>
    <message>
        <source>%1 に保存できませんでした:
%2</source>
        <translation>Could not save to %1:
%2</translation>
    </message>
    <message>
        <source>保存しました: %1</source>
        <translation>Saved: %1</translation>
    </message>
    <message>
        <source>保存しました（途中で止まった実行: %1 スキャン）: %2</source>
        <translation>Saved (a run cut short: %1 scans): %2</translation>
    </message>
    <message>
        <source>表示不可: サンプリング数を %2 より大きく、または転送サイズを小さく（リング %1 ≤ 転送ブロック %2 スキャン）</source>
        <translation>not drawn: sampling count above %2, or a smaller transfer size (ring %1 ≤ transfer block %2 scans)</translation>
    </message>
    <message>
        <source>パラメータセットが %1 で失敗したため、この実行の設定は分かりません。パラメータセットをやり直してからサンプリングしてください</source>
        <translation>The parameter set failed at %1, so the settings of this run are not known. Do the parameter set again, then sample.</translation>
    </message>
</context>
</TS>
